/*
 * Splits URL references into parts, resolves one against another, and escapes or decodes text for
 * paths, queries, forms and HTML. Url::parse checks percent escapes but leaves them undecoded, so
 * request_url and to_string can write them back unchanged while escaping other bytes a component
 * cannot hold. The has_ flags tell an empty part from a missing one, as in "/a?" and "/a".
 * parse_query and form_encode work on decoded keys and values instead.
 */
#include "net/http/url.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_sub_delim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool is_pchar(unsigned char c) { return base::is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

// Appends `text`, escaping the bytes `allowed` refuses but keeping "%XX" escapes as they are.
template <typename Allowed>
void append_component(std::string& out, std::string_view text, Allowed allowed) {
  for (unsigned char c : text) {
    // A '%' passes unchecked here; in components filled by Url::parse it is known to begin a whole
    // escape.
    if (c == '%' || allowed(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      base::append_percent_encoded(out, c);
    }
  }
}

bool valid_escapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Two characters must follow the '%': "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // passes.
    if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  // Each turn drops a piece from the front of the input or moves it to out. For "/a/b/../c", out
  // grows to "/a/b"; then "/../c" becomes "/c" and out is cut back to "/a", which gives "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to step over a leading '/'; finding that one would take nothing off
      // and the loop would not end.
      std::size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

// The kept set lacks the '/' that escape_path keeps, since a slash inside the text would split the
// segment.
std::string escape_path_segment(std::string_view text) { return base::percent_encode_except(text, "$&+:=@"); }

base::Result<Url> Url::parse(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return base::fail_code("bad-url", "parse " + base::quote(text) + ": invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = text;
  std::size_t colon = rest.find(':');
  // A colon ends a scheme only before any '/', '?' or '#', so "a/b:c" is a path. When none of
  // these occurs the search gives npos, which is greater than the colon's position.
  if (colon != std::string_view::npos && rest.find_first_of("/?#") > colon && is_scheme(rest.substr(0, colon))) {
    u.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  // The fragment goes first because a '?' after the '#' belongs to it: "/a#b?c" has no query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) slash = rest.size();
    u.has_authority = true;
    u.authority = std::string(rest.substr(0, slash));
    rest.remove_prefix(slash);
  }
  u.path = std::string(rest);
  if (!valid_escapes(u.authority) || !valid_escapes(u.path) || !valid_escapes(u.query) || !valid_escapes(u.fragment)) {
    return base::fail_code("bad-url", "parse " + base::quote(text) + ": invalid URL escape");
  }
  return u;
}

std::string Url::request_url() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    append_component(out, authority, [](unsigned char c) { return is_pchar(c) || c == '[' || c == ']'; });
  }
  append_component(out, path, [](unsigned char c) { return is_pchar(c) || c == '/'; });
  if (has_query) {
    out += "?";
    append_component(out, query, [](unsigned char c) { return is_pchar(c) || c == '/' || c == '?'; });
  }
  return out;
}

std::string Url::to_string() const {
  std::string out = request_url();
  if (has_fragment) {
    out += "#";
    append_component(out, fragment, [](unsigned char c) { return is_pchar(c) || c == '/' || c == '?'; });
  }
  return out;
}

Url Url::resolve(const Url& ref) const {
  Url t;
  auto take_query = [&t](const Url& from) {
    t.has_query = from.has_query;
    t.query = from.query;
  };
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = remove_dot_segments(ref.path);
  } else {
    if (ref.has_authority) {
      t.has_authority = true;
      t.authority = ref.authority;
      t.path = remove_dot_segments(ref.path);
      take_query(ref);
    } else {
      if (ref.path.empty()) {
        t.path = path;
        // The flag decides, not the text: a bare "?" replaces the base query with an empty one.
        if (ref.has_query) take_query(ref);
        else take_query(*this);
      } else {
        if (ref.path.starts_with('/')) {
          t.path = remove_dot_segments(ref.path);
        } else {
          std::string merged;
          if (has_authority && path.empty()) {
            merged = "/" + ref.path;
          } else {
            std::size_t cut = path.rfind('/');
            merged = (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + ref.path;
          }
          t.path = remove_dot_segments(merged);
        }
        take_query(ref);
      }
      t.has_authority = has_authority;
      t.authority = authority;
    }
    t.scheme = scheme;
  }
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return t;
}

// Keeps order and duplicates. Empty pairs are skipped, a pair without '=' gets an empty value, and
// a pair with a broken escape is dropped alone: "a=1&&b&c=%zz" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Decoding follows the splitting, so an escaped "%26" or "%3D" stays part of the key or value.
    auto key = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string form_encode(std::vector<std::pair<std::string, std::string>> pairs) {
  // Stable, so values under one key keep the caller's order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += escape_query(key);
    out.push_back('=');
    out += escape_query(value);
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_path(std::string_view path) { return base::percent_encode_except(path, "$&+,/:;=@"); }

// A space becomes '+' and a real '+' becomes "%2B", so percent_decode restores both only with
// plus_is_space set.
std::string escape_query(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (base::is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      base::append_percent_encoded(out, c);
    }
  }
  return out;
}

// Works in one pass, so the '&' of an entity just written is not escaped again.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace http
