// A multipart/form-data body to send with http::Client: plain fields and file parts, in the
// order they were added. The client encodes it (boundary and Content-Type included) when the
// request goes out, so a form can be sent more than once as long as its streamed parts can
// be read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace http {

// Gives the next bytes of a streamed body: fills the front of `buf` and returns how many bytes
// it wrote; 0 means the end of the body. An error ends the request with that error as cause.
// Called on the thread that sends the request.
using BodySource = std::function<base::Result<std::size_t>(std::span<char> buf)>;

class MultipartForm {
 public:
  struct Part {
    std::string name;
    std::string filename;      // empty for a plain field
    std::string content_type;  // empty: no Content-Type line
    std::string data;          // the content, unless `source` is set
    BodySource source;         // streamed content
    std::int64_t size = -1;    // length of the streamed content when known
  };

  // A plain field: Content-Disposition form-data with its name, no file name, no type.
  MultipartForm& add_field(std::string name, std::string value);
  // A file part held in memory. An empty content type sends "application/octet-stream".
  MultipartForm& add_file(std::string name, std::string filename, std::string content_type,
                          std::string data);
  // A file part read from `source` while the request is sent. With `size` < 0 the length is
  // unknown and the whole request body goes out with chunked transfer coding.
  MultipartForm& add_file_stream(std::string name, std::string filename, std::string content_type,
                                 BodySource source, std::int64_t size = -1);

  const std::vector<Part>& parts() const { return parts_; }
  bool empty() const { return parts_.empty(); }

 private:
  std::vector<Part> parts_;
};

}  // namespace http
