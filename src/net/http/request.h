// One HTTP request as every door hands it to a handler. A request does not know the door it
// came through: the TCP server, the window's asset handler and the bridge all build this type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http/header.h"

namespace http {

// The codes of a body read's failures: the client broke off or sent a malformed body, it made no
// progress for too long, or it sent more than the door takes.
inline constexpr std::string_view kErrBodyBroken = "body-broken";
inline constexpr std::string_view kErrBodyStalled = "body-stalled";
inline constexpr std::string_view kErrBodyTooLarge = "body-too-large";

// A request body handed over as it arrives rather than whole. A door gives one to a handler
// only for the requests it was told to stream; it reads the client's connection and is valid
// only while the handler runs. Not safe for concurrent use.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `buf.size()` body bytes into `buf`; 0 means the body has ended. Fails when the
  // client breaks off, sends a malformed or too long body, or makes no progress for too long;
  // after a failure the connection is gone and later calls fail too.
  virtual base::Result<std::size_t> read(std::span<char> buf) = 0;
};

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string request_uri;  // the target exactly as the client sent it; empty for in-process requests
  std::string path;         // percent-decoded path, "/connect/apps"
  std::string raw_query;    // the query without "?", still encoded
  Header header;
  std::string host;         // the Host header (or the URI's authority); may be empty
  std::string remote_addr;  // "ip:port" of the peer; empty for in-process requests
  std::string body;         // the whole request body, unless it comes through body_reader
  // Set only for a streamed body: then `body` stays empty and the bytes come from here.
  std::shared_ptr<BodyReader> body_reader;

  // Parses "path?query" (or an absolute URI) into path and raw_query. Fails on a path that
  // does not start with "/" or on bad percent-encoding.
  static bool parse_target(std::string_view target, Request& out, std::string* error = nullptr);

  // First value of a query parameter ("" when absent), percent-decoded, '+' read as blank.
  std::string query(std::string_view key) const;
  bool has_query(std::string_view key) const;
  std::multimap<std::string, std::string> query_values() const;

  // The request URL as a URL prints: the escaped path, plus "?" and raw_query when there is
  // one. It follows `path`, so a stripped prefix is not shown.
  std::string url_text() const;

  // Hands the body to `sink` piece by piece, from `body_reader` when the door streams it, else
  // `body` in one piece; stops at the first failure of either. Returns the number of bytes.
  base::Result<std::uint64_t> read_body(
      const std::function<base::Result<void>(std::string_view piece)>& sink) const;

  // Small per-request values that middleware passes to handlers (e.g. a stripped prefix).
  std::map<std::string, std::string> vars;
};

}  // namespace http
