/*
 * Stores header values under one spelling of each name, so lookups ignore letter case. The methods
 * here pass names through canonical() before touching the map, while all() hands out the map
 * without that step. In a map from for_reply(), add() and set() also check the value first.
 */
#include "net/http/header.h"

namespace http {

namespace {

// Explicit ranges keep the locale out of the test, and bytes above 127 are refused.
bool is_token_byte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Header::canonical(std::string_view name) {
  for (unsigned char c : name) {
    // Canonicalising a name that is not a token could merge two different names.
    if (!is_token_byte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // A letter after a hyphen starts a new word: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

bool Header::valid_value(std::string_view value) {
  for (unsigned char c : value) {
    // A CR or LF could end the header line early. The unsigned byte lets values above 127 pass.
    if (c < 0x20 && c != '\t') return false;
  }
  return true;
}

Header Header::for_reply() {
  Header h;
  h.reply_ = true;
  return h;
}

bool Header::add(std::string_view name, std::string value) {
  if (reply_ && !valid_value(value)) return false;
  map_[canonical(name)].push_back(std::move(value));
  return true;
}

bool Header::set(std::string_view name, std::string value) {
  // Checked before map_[] is used, which would create the name and make has() true.
  if (reply_ && !valid_value(value)) return false;
  auto& values = map_[canonical(name)];
  values.clear();
  values.push_back(std::move(value));
  return true;
}

void Header::del(std::string_view name) { map_.erase(canonical(name)); }

std::string Header::get(std::string_view name) const {
  auto it = map_.find(canonical(name));
  // A name can hold an empty list through all(), and front() on it would be undefined.
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Header::has(std::string_view name) const { return map_.contains(canonical(name)); }

const std::vector<std::string>& Header::values(std::string_view name) const {
  // Static, so the returned reference outlives the call and an absent name is not inserted.
  static const std::vector<std::string> kNone;
  auto it = map_.find(canonical(name));
  return it == map_.end() ? kNone : it->second;
}

}  // namespace http
