// A reply writer that keeps the whole reply in memory, for requests served inside the process
// (the window's bridge). Unlike a network door it keeps every change: headers set after the
// status still count, a later status replaces an earlier one, and a body written without a
// status leaves the status at 0 (a network door would have answered 200).
#pragma once

#include <string>
#include <string_view>

#include "net/http/response_writer.h"

namespace http {

struct Reply {
  std::string body;
  int status = 0;
  Header header = Header::for_reply();
};

class MemoryWriter : public ResponseWriter {
 public:
  Header& header() override { return reply_.header; }
  void write_header(int status) override;
  base::Result<void> write(std::string_view data) override;
  bool wrote_header() const override { return wrote_; }
  void abort() override { aborted_ = true; }
  // Whether the handler gave up on the reply; its body is then incomplete.
  bool aborted() const { return aborted_; }

  const Reply& reply() const { return reply_; }
  Reply take_reply() { return std::move(reply_); }

 private:
  Reply reply_;
  bool wrote_ = false;
  bool aborted_ = false;
};

}  // namespace http
