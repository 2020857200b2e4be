// A handler for tests of how the door reads requests: it answers with the method, the path and
// the body it got (read whole, or streamed in reads of `read_size` bytes, a failed read shown
// as "<error>"), so that two answers are the same only when the requests read the same.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace http::test {

inline void describe_request(Request& r, ResponseWriter& w, std::size_t read_size) {
  std::string body = r.body;
  if (r.body_reader) {
    std::vector<char> buf(read_size);
    while (true) {
      auto n = r.body_reader->read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        body += "<" + n.error().text() + ">";
        break;
      }
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
  }
  (void)w.write(r.method + " " + r.path + " " + std::to_string(body.size()) + " [" + body + "]");
}

}  // namespace http::test
