/*
 * Collects form parts by moving the caller's strings into a new Part and appending it, so calls
 * with the same name add parts rather than replace one. The adders return the form itself, which
 * lets calls be chained.
 */
#include "net/http/multipart.h"

#include <utility>

namespace http {

namespace {
constexpr const char* kDefaultFileType = "application/octet-stream";
}

MultipartForm& MultipartForm::add_field(std::string name, std::string value) {
  Part p;
  p.name = std::move(name);
  p.data = std::move(value);
  parts_.push_back(std::move(p));
  return *this;
}

MultipartForm& MultipartForm::add_file(std::string name, std::string filename,
                                       std::string content_type, std::string data) {
  Part p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.content_type = content_type.empty() ? kDefaultFileType : std::move(content_type);
  p.data = std::move(data);
  parts_.push_back(std::move(p));
  return *this;
}

MultipartForm& MultipartForm::add_file_stream(std::string name, std::string filename,
                                              std::string content_type, BodySource source,
                                              std::int64_t size) {
  Part p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.content_type = content_type.empty() ? kDefaultFileType : std::move(content_type);
  p.source = std::move(source);
  // Every negative size becomes -1, the single mark for an unknown length: -5 is stored as -1,
  // while 0 stays a known length of zero.
  p.size = size < 0 ? -1 : size;
  parts_.push_back(std::move(p));
  return *this;
}

}  // namespace http
