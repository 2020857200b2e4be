// Small URL text helpers shared by the doors, the router and the file server. They follow the
// rules browsers and Go-style servers use, so that paths and queries round-trip unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Percent-decodes `text`; with `plus_is_space` a '+' reads as a blank (query form). Returns
// nothing when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// Escapes a path for use in a URL: unreserved bytes and "$&+,/:;=@" stay, others become %XX.
std::string escape_path(std::string_view path);

// Escapes one query key or value: blanks become '+', everything but unreserved bytes %XX.
std::string escape_query(std::string_view text);

// Lexical clean-up of a "/"-separated path: repeated "/" collapsed, "." removed, ".." resolved
// (never above the root of an absolute path), trailing "/" removed. "" cleans to ".".
std::string clean_path(std::string_view path);

}  // namespace http
