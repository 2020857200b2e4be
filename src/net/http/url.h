// Small URL text helpers shared by the doors, the router and the file server. Escapes follow
// RFC 3986 (a query also reads '+' as a blank), so that paths and queries round-trip unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "base/url.h"

namespace http {

// Percent-decodes `text`; with `plus_is_space` a '+' reads as a blank (query form). Returns
// nothing when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// Escapes a path for use in a URL: unreserved bytes and "$&+,/:;=@" stay, others become %XX.
std::string escape_path(std::string_view path);

// Escapes one query key or value: blanks become '+', everything but unreserved bytes %XX.
std::string escape_query(std::string_view text);

// Escapes `text` for use as one path segment: unreserved bytes and "$&+:=@" stay, everything
// else ("/", "?", "#", "%", ";" and "," included) becomes %XX.
std::string escape_path_segment(std::string_view text);

// A URL split into its components (RFC 3986), each holding its text as written, escapes
// included. `has_*` tells an absent component from an empty one ("http://h/p?" has an empty
// query).
struct Url {
  std::string scheme;     // without ":"; empty in a relative reference
  bool has_authority = false;
  std::string authority;  // userinfo, host and port as written
  std::string path;
  bool has_query = false;
  std::string query;      // without "?"
  bool has_fragment = false;
  std::string fragment;   // without "#"

  // Splits `text`. Fails on control bytes and on a "%" not followed by two hex digits.
  static base::Result<Url> parse(std::string_view text);

  // The URL in its normal percent-encoded form: bytes that may not stand in their component
  // (blanks, quotes, non-ASCII and so on) become %XX; escapes already present stay as they are.
  std::string to_string() const;
  // The same without the fragment, as sent in a request.
  std::string request_url() const;

  // `ref` resolved against this URL as its base (RFC 3986 section 5.2), dot segments removed.
  Url resolve(const Url& ref) const;
};

// The key-value pairs of a query in order, keys and values decoded ("+" is a blank). Empty
// pairs and pairs with a bad escape are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Form encoding: pairs sorted by key (the values of one key keep their order), key and value
// escaped as query text, joined by "=" and "&".
std::string form_encode(std::vector<std::pair<std::string, std::string>> pairs);

// The door's paths are cleaned as every layer's are (base/path.h).
using base::clean_path;

// Absolute URLs are cut into their parts below HTTP, as WebSocket dials need it too.
using base::UrlParts;
using base::split_url;
using base::is_loopback_host;

// `s` safe as HTML text or a quoted attribute value: & < > " ' as character references.
std::string html_escape(std::string_view s);

}  // namespace http
