// The request body's reader and the whole-body read: a declared length read straight into the
// handler's buffer, a chunked one through the parser, the room for a whole body made present a
// window at a time.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/read.hpp>

#include "net/http/detail/body_reader.h"

namespace http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

ConnBody::ConnBody(int fd, FdStream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                   std::chrono::milliseconds stall, bool send_continue)
    : fd_(fd), stream_(stream), buffer_(buffer), parser_(parser), stall_(stall),
      send_continue_(send_continue) {
  // A body of declared length is plain bytes: read straight into the reader's buffer, without
  // the parser's copy through the connection buffer, in steps as large as the reader's.
  if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) {
    left_ = *parser_.content_length();
  }
}

base::Result<std::size_t> ConnBody::read(std::span<char> buf) {
  if (error_) return std::unexpected(*error_);
  if (done() || buf.empty()) return 0;
  if (send_continue_) {
    // Asked for only now, so that a refused request never has its body sent.
    send_continue_ = false;
    if (!write_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return fail(base::Error::status(400, "body-broken", "http: client went away before its body"));
    }
  }
  stream_.set_per_read(stall_);
  if (left_) return read_declared(buf);
  while (true) {
    auto& body = parser_.get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    error_code ec;
    try {
      bhttp::read_some(stream_, buffer_, parser_, ec);
    } catch (const std::exception& e) {
      return fail(base::Error::status(400, "body-malformed", std::string("http: bad request body: ") + e.what()));
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t n = buf.size() - parser_.get().body().size;
    if (ec == bhttp::error::body_limit) {
      return fail(base::Error::status(413, "body-too-large", "http: request body too large"));
    }
    if (ec == asio::error::timed_out) {
      return fail(base::Error::status(408, "body-stalled", "http: request body stalled"));
    }
    if (ec == asio::error::eof || ec == bhttp::error::partial_message) {
      return fail(base::Error::status(400, "body-broken", "http: client broke off its body"));
    }
    if (ec) return fail(base::Error::status(400, "body-malformed", "http: bad request body: " + ec.message()));
    if (n > 0 || parser_.is_done()) return n;
  }
}

base::Result<std::size_t> ConnBody::read_declared(std::span<char> buf) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *left_));
  std::size_t got = 0;
  if (buffer_.size() > 0) {
    // What arrived with the header. Bytes past the body stay: they are the next request's.
    got = asio::buffer_copy(asio::buffer(buf.data(), want), buffer_.data());
    buffer_.consume(got);
  } else {
    error_code ec;
    got = stream_.recv_some(buf.data(), want, ec);
    if (ec == asio::error::timed_out) {
      return fail(base::Error::status(408, "body-stalled", "http: request body stalled"));
    }
    if (ec == asio::error::eof) {
      return fail(base::Error::status(400, "body-broken", "http: client broke off its body"));
    }
    if (ec) return fail(base::Error::status(400, "body-broken", "http: reading the request body: " + ec.message()));
  }
  *left_ -= got;
  return got;
}

namespace {

// Gives `advice` for the whole pages of [from, from + size), each `align` bytes aligned.
void advise(char* from, std::size_t size, std::uintptr_t align, int advice) {
  auto begin = (reinterpret_cast<std::uintptr_t>(from) + align - 1) & ~(align - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(from) + size) & ~(align - 1);
  // Kernels that do not know the advice refuse it; the memory then behaves as by default.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// A large body's fresh room costs far more to fault in, one trap per 4 KiB page as the bytes
// land, than to copy the bytes into: the room is asked for in huge pages where the system has
// them, and each window is made present in one system call just before the bytes go there, so
// that a body costs no more memory than what has arrived plus one window.
void prepare_room(char* from, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 << 20;
  if (size >= kHugePage) advise(from, size, kHugePage, MADV_HUGEPAGE);
}
void populate(char* from, std::size_t size) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  advise(from, size, page, MADV_POPULATE_WRITE);
}

// Bytes read into a whole body per step, each step's room populated first.
constexpr std::size_t kWholeBodyWindow = 2 << 20;

// Reads the whole body into `out` without zero-filling the room it reads into.
base::Result<void> read_whole_body(ConnBody& body, std::optional<std::uint64_t> length, std::string& out) {
  std::optional<base::Error> failure;
  auto fill = [&](std::size_t from, std::size_t to) {
    out.resize_and_overwrite(to, [&](char* p, std::size_t cap) {
      std::size_t got = from;
      std::size_t populated = from;
      prepare_room(p + from, cap - from);
      while (got < cap) {
        if (got == populated) {
          std::size_t window = std::min(cap - got, kWholeBodyWindow);
          populate(p + got, window);
          populated = got + window;
        }
        auto n = body.read(std::span<char>(p + got, populated - got));
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      return got;
    });
  };
  // A declared length is taken at its word (within the body limit): growing step by step would
  // copy the body several times, each copy faulting in fresh pages. The room is reserved, not
  // touched, so a client that declares much and sends little costs address space, not memory.
  std::size_t step = length ? static_cast<std::size_t>(*length) : std::size_t{1} << 20;
  while (!failure && !body.done()) {
    std::size_t to = out.size() + step;
    if (length) to = std::min<std::size_t>(to, static_cast<std::size_t>(*length));
    if (to <= out.size()) break;
    fill(out.size(), to);
    step = std::min<std::size_t>(step * 2, 64 << 20);
  }
  if (failure) return std::unexpected(*failure);
  if (!body.done()) return base::fail(base::Error::status(400, "body-broken", "http: body longer than declared"));
  return {};
}

}  // namespace

base::Result<void> read_whole_body_or_fail(ConnBody& body, std::optional<std::uint64_t> length,
                                           std::string& out) {
  try {
    return read_whole_body(body, length, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    out.shrink_to_fit();
    return base::fail(base::Error::status(503, "body-no-memory", "http: no memory for the request body"));
  }
}

}  // namespace http::detail
