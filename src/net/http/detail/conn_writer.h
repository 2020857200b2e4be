// The reply writer of a door connection, and the plain replies the server sends itself. Included
// only by this library's server_*.cpp files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "base/error.h"
#include "net/http/detail/server_state.h"
#include "net/http/header.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace http::detail {

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ServerState& server, ConnState& conn, int fd, const boost::beast::http::request_header<>& raw,
             const Request& req, bool keep_alive, bool must_close)
      : server_(server), conn_(conn), fd_(fd), raw_(raw), head_only_(req.method == "HEAD"),
        keep_alive_(keep_alive), version_(raw.version()), close_after_(must_close) {}

  Header& header() override { return header_; }
  void write_header(int status) override;
  base::Result<void> write(std::string_view data) override;
  void flush() override;
  bool wrote_header() const override { return wrote_; }
  bool client_gone() const override;

  // The head goes out (chunked, or with its declared length) with what is buffered, and the
  // connection ends without the body's end, so the client cannot take the reply as complete.
  void abort() override;

  base::Result<std::unique_ptr<ws::Connection>> hijack_websocket(const Request& req) override;
  // The socket passes to the returned writer, as to a WebSocket, but gives up its place.
  std::unique_ptr<ResponseWriter> reply_later() override;

  // Makes the connection end after this reply; effective until the reply has started.
  void close_after() { close_after_ = true; }

  // Completes the reply after the handler returned; false when the connection must close.
  bool finish();

  bool hijacked() const { return hijacked_; }

 private:
  void write_raw(std::string_view bytes) { send_parts({bytes}); }
  void send_parts(std::initializer_list<std::string_view> parts);
  void send_head(bool complete);
  // The head (with `status` when none was written) and what the body buffer holds, unless
  // sending has started.
  void send_what_is_held(int status);
  void send_body(std::string_view data);

  ServerState& server_;
  ConnState& conn_;
  const int fd_;
  const boost::beast::http::request_header<>& raw_;
  const bool head_only_;
  const bool keep_alive_;
  const unsigned version_;

  Header header_ = Header::for_reply();
  Header sent_header_;  // the header as it was when the status was written
  int status_ = 0;
  bool wrote_ = false;
  bool started_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool too_long_ = false;
  bool close_after_;
  bool hijacked_ = false;
  std::int64_t declared_length_ = -1;
  std::int64_t written_ = 0;
  std::string buffer_;
  std::string head_;  // the reply's head until it is sent
};

// A reply for a request the server answers itself before any handler sees it.
void write_plain_error(int fd, int status);

}  // namespace http::detail
