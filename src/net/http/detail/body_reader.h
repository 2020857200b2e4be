// The body of the request under way on a door connection, as the server reads it whole and as a
// handler streams it. Included only by this library's server_*.cpp files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/error.h"
#include "net/http/detail/server_state.h"
#include "net/http/request.h"

namespace http::detail {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Reads the body of the request under way, for the server and for a handler alike.
class ConnBody final : public BodyReader {
 public:
  // `send_continue`: the client waits for "100 Continue" before it sends the body.
  // `parser` has read the request's header; `limit` is the most body bytes the route takes
  // (a declared length above it was refused at the header).
  ConnBody(int fd, FdStream& stream, boost::beast::flat_buffer& buffer, Parser& parser, std::uint64_t limit,
           std::chrono::milliseconds stall, bool send_continue);

  base::Result<std::size_t> read(std::span<char> buf) override;

  bool done() const { return left_ ? *left_ == 0 : chunk_state_ == ChunkState::done; }

  // Called when the request has been served: a handler that kept a copy of the reader gets an
  // error from it instead of reading a connection that has moved on.
  void detach() {
    if (!error_) error_ = base::Error::coded("body-gone", "http: the request's body is no longer readable");
  }

 private:
  std::unexpected<base::Error> fail(base::Error err) {
    error_ = err;
    return std::unexpected(std::move(err));
  }

  // Where a chunked body's decoding stands: at the size line of the next chunk, inside a
  // chunk's data, at the CRLF after it, among the trailer fields, or past the body's end.
  enum class ChunkState { size_line, data, data_end, trailer, done };

  std::optional<base::Error> read_error(const error_code& ec);
  base::Result<std::size_t> read_bytes(std::span<char> buf, std::uint64_t most);
  base::Result<std::size_t> read_declared(std::span<char> buf);
  base::Result<std::size_t> read_chunked(std::span<char> buf);
  base::Result<std::string_view> next_line();

  const int fd_;
  FdStream& stream_;
  boost::beast::flat_buffer& buffer_;
  const std::chrono::milliseconds stall_;
  bool send_continue_;
  const std::uint64_t limit_;
  std::optional<std::uint64_t> left_;  // bytes still to come of a body of declared length
  ChunkState chunk_state_ = ChunkState::done;
  std::uint64_t chunk_left_ = 0;      // bytes still to come of the chunk under way
  std::uint64_t taken_ = 0;           // the chunks' sizes so far
  std::size_t trailer_bytes_ = 0;
  std::optional<base::Error> error_;
};

// Reads the whole body into `out` (`length` when declared), without zero-filling the room it
// reads into; a body the memory cannot hold fails 503 and leaves `out` empty.
base::Result<void> read_whole_body_or_fail(ConnBody& body, std::optional<std::uint64_t> length,
                                           std::string& out);

}  // namespace http::detail
