/*
 * Collects a reply in memory; after abort() further writes fail, but the body gathered so far
 * stays.
 */
#include "net/http/memory_writer.h"

namespace http {

void MemoryWriter::write_header(int status) {
  reply_.status = status;
  wrote_ = true;
}

base::Result<void> MemoryWriter::write(std::string_view data) {
  if (aborted_) return base::fail("http: reply aborted");
  reply_.body.append(data);
  wrote_ = true;
  return {};
}

}  // namespace http
