// Small text helpers every layer needs, in one place so that no library keeps its own copy.
// ASCII only: they are for protocol tokens (header names, schemes, host names), not user text.
#pragma once

#include <string>
#include <string_view>

namespace base {

// True when `a` and `b` are equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);

// True when `text` begins with `prefix`, ignoring ASCII case.
bool istarts_with(std::string_view text, std::string_view prefix);

// `text` with ASCII upper-case letters made lower-case.
std::string to_lower(std::string_view text);

// `text` without the characters of `chars` at either end.
std::string_view trim(std::string_view text, std::string_view chars = " \t");

// True when the comma-separated `list` (a header value such as "keep-alive, Upgrade") holds
// `token`, ignoring ASCII case and the spaces and tabs around each item.
bool list_has_token(std::string_view list, std::string_view token);

}  // namespace base
