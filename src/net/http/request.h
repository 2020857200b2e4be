// One HTTP request as every door hands it to a handler. A request does not know the door it
// came through: the TCP server, the window's asset handler and the bridge all build this type.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/header.h"

namespace http {

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string request_uri;  // the target exactly as the client sent it; empty for in-process requests
  std::string path;         // percent-decoded path, "/connect/apps"
  std::string raw_query;    // the query without "?", still encoded
  Header header;
  std::string host;         // the Host header (or the URI's authority); may be empty
  std::string remote_addr;  // "ip:port" of the peer; empty for in-process requests
  std::string body;         // the whole request body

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

  // Small per-request values that middleware passes to handlers (e.g. a stripped prefix).
  std::map<std::string, std::string> vars;
};

}  // namespace http
