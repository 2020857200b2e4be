/*
 * Splits a request target into host, decoded path and raw query, and gives handlers access to the
 * query and the body. The query stays encoded in raw_query and is parsed anew on each look-up by
 * one shared walker, whose callback returns false to stop early. Body reading hides whether the
 * bytes are already in memory or still arriving, so a sink works the same for both.
 */
#include "net/http/request.h"

#include "net/http/url.h"

namespace http {

namespace {

bool set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// The escape sequence that made percent-decoding fail, for the error text.
std::string bad_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Near the end of the text substr gives fewer than three characters, so a cut-off escape is
    // caught by the size test: "/a%4" yields "%4", and "/a%2x" yields "%2x".
    std::string_view seq = text.substr(i, 3);
    auto hex = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (seq.size() < 3 || !hex(seq[1]) || !hex(seq[2])) return std::string(seq);
    i += 2;
  }
  return std::string(text);
}

// Calls `fn(key, value)` for each well-formed pair of a raw query, in order.
template <typename Fn>
void each_query_pair(std::string_view raw, Fn&& fn) {
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The rest is advanced before any pair can be skipped, or a skipped pair would loop forever.
    // In "a=1&&b=x=y&c" the empty pair is dropped, b gets "x=y" because only the first '=' splits,
    // and c gets an empty value.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ';' used to separate pairs too; such pairs are dropped rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = percent_decode(key, true);
    auto v = percent_decode(value, true);
    if (!k || !v) continue;
    if (!fn(std::move(*k), std::move(*v))) return;
  }
}

}  // namespace

bool Request::parse_target(std::string_view target, Request& out, std::string* error) {
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return set_error(error, "invalid control character in URL");
  }
  std::string_view rest = target;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // Absolute form: "scheme://authority/path?query".
  if (!rest.empty() && rest.front() != '/') {
    // A target that starts with neither a slash nor a scheme fails here, which includes "*" and a
    // bare "host:443".
    std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) {
      return set_error(error, "invalid request target \"" + std::string(target) + "\"");
    }
    std::string_view after = rest.substr(sep + 3);
    std::size_t end = after.find_first_of("/?");
    std::string_view authority = after.substr(0, end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    if (!authority.empty()) out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    if (rest.empty() || rest.front() == '?') {
      const std::size_t q = rest.find('?');
      out.path.assign(1, '/');
      out.raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
      return true;
    }
  }
  // Only an empty target, or one that held just a fragment, still fails here.
  if (rest.empty() || rest.front() != '/') {
    return set_error(error, "invalid request target \"" + std::string(target) + "\"");
  }

  // The query is cut off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?c" gives path "/a?b" and raw_query "c".
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  auto path = percent_decode(raw_path, false);
  if (!path) return set_error(error, "invalid URL escape \"" + bad_escape(raw_path) + "\"");
  out.path = std::move(*path);
  out.raw_query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  return true;
}

// An absent key and a key with an empty value both give ""; has_query tells them apart.
std::string Request::query(std::string_view key) const {
  std::string found;
  each_query_pair(raw_query, [&](std::string k, std::string v) {
    if (k != key) return true;
    found = std::move(v);
    return false;
  });
  return found;
}

bool Request::has_query(std::string_view key) const {
  bool found = false;
  each_query_pair(raw_query, [&](std::string k, std::string) {
    found = k == key;
    return !found;
  });
  return found;
}

std::multimap<std::string, std::string> Request::query_values() const {
  std::multimap<std::string, std::string> out;
  each_query_pair(raw_query, [&](std::string k, std::string v) {
    out.emplace(std::move(k), std::move(v));
    return true;
  });
  return out;
}

std::string Request::url_text() const {
  // The path is escaped afresh from its decoded form, so the text can differ from what the client
  // sent; request_uri keeps the original spelling.
  std::string out = escape_path(path);
  if (!raw_query.empty()) {
    out.push_back('?');
    out.append(raw_query);
  }
  return out;
}

base::Result<std::uint64_t> Request::read_body(
    const std::function<base::Result<void>(std::string_view piece)>& sink) const {
  if (!body_reader) {
    if (!body.empty()) {
      if (auto ok = sink(body); !ok) return std::unexpected(ok.error());
    }
    return body.size();
  }
  // Large steps keep the per-call cost small against the hashing and writing a sink does.
  constexpr std::size_t kStep = 256 * 1024;
  // The buffer is reused for each piece, so a sink must copy whatever it wants to keep after it
  // returns. A plain new leaves the bytes uninitialised, and only the n bytes just read are passed
  // on.
  std::unique_ptr<char[]> buf(new char[kStep]);
  std::uint64_t total = 0;
  while (true) {
    auto n = body_reader->read(std::span<char>(buf.get(), kStep));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    total += *n;
    if (auto ok = sink(std::string_view(buf.get(), *n)); !ok) return std::unexpected(ok.error());
  }
}

}  // namespace http
