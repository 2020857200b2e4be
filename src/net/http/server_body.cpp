// The request body's reader and the whole-body read: a declared length read straight into the
// handler's buffer, a chunked one decoded here from the bytes as they come (however the client's
// writes split them), the room for a whole body made present a window at a time as it fills.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "net/http/detail/body_reader.h"

namespace http::detail {

namespace asio = boost::asio;

ConnBody::ConnBody(int fd, FdStream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                   std::uint64_t limit, std::chrono::milliseconds stall, bool send_continue)
    : fd_(fd), stream_(stream), buffer_(buffer), stall_(stall), send_continue_(send_continue), limit_(limit) {
  // A body of declared length is plain bytes: read straight into the reader's buffer, in steps
  // as large as the reader's. A chunked one is decoded here, from the connection's bytes as
  // they come: the parser reads the header alone.
  if (parser.is_done()) {
    chunk_state_ = ChunkState::done;
  } else if (parser.chunked()) {
    chunk_state_ = ChunkState::size_line;
  } else if (parser.content_length()) {
    left_ = *parser.content_length();
  } else {
    chunk_state_ = ChunkState::done;
  }
}

base::Result<std::size_t> ConnBody::read(std::span<char> buf) {
  if (error_) return std::unexpected(*error_);
  if (done() || buf.empty()) return 0;
  if (send_continue_) {
    // Asked for only now, so that a refused request never has its body sent.
    send_continue_ = false;
    if (!write_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return fail(base::Error::status(400, std::string(kErrBodyBroken), "http: client went away before its body"));
    }
  }
  stream_.set_per_read(stall_);
  if (left_) return read_declared(buf);
  return read_chunked(buf);
}

std::optional<base::Error> ConnBody::read_error(const error_code& ec) {
  if (ec == asio::error::timed_out) return base::Error::status(408, std::string(kErrBodyStalled), "http: request body stalled");
  if (ec == asio::error::eof) return base::Error::status(400, std::string(kErrBodyBroken), "http: client broke off its body");
  if (ec) return base::Error::status(400, std::string(kErrBodyBroken), "http: reading the request body: " + ec.message());
  return std::nullopt;
}

// Up to `most` bytes of the body's own into `buf`: what the buffer holds first, else what the
// socket brings. Bytes past them stay in the buffer: they are the next request's.
base::Result<std::size_t> ConnBody::read_bytes(std::span<char> buf, std::uint64_t most) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), most));
  if (buffer_.size() > 0) {
    const std::size_t got = asio::buffer_copy(asio::buffer(buf.data(), want), buffer_.data());
    buffer_.consume(got);
    return got;
  }
  error_code ec;
  const std::size_t got = stream_.recv_some(buf.data(), want, ec);
  if (auto err = read_error(ec)) return fail(std::move(*err));
  return got;
}

base::Result<std::size_t> ConnBody::read_declared(std::span<char> buf) {
  auto got = read_bytes(buf, *left_);
  if (got) *left_ -= *got;
  return got;
}

namespace {

// A chunk-size line or a trailer field longer than this is refused.
constexpr std::size_t kMaxChunkLine = 8 * 1024;
// All the trailer fields of a body together.
constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

base::Error bad_chunk(std::string_view why) {
  return base::Error::status(400, "body-malformed", "http: bad request body: " + std::string(why));
}

bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// Visible characters, blanks and tabs, and the bytes of other scripts: no controls.
bool is_field_text(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

// chunk-size [ chunk-ext ]: the size in hexadecimal, then optional blanks and extensions,
// which are passed over. Nothing when the line is not one.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
    if (size >> 60) return std::nullopt;  // more than 64 bits
    const char c = line[i];
    size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  if (i == 0) return std::nullopt;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size()) return size;
  if (line[i] != ';') return std::nullopt;
  for (; i < line.size(); ++i) {
    if (!is_field_text(line[i])) return std::nullopt;
  }
  return size;
}

// field-name ":" field-value, as a trailer field.
bool is_trailer_field(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_tchar(line[i])) return false;
  }
  for (std::size_t i = colon + 1; i < line.size(); ++i) {
    if (!is_field_text(line[i])) return false;
  }
  return true;
}

}  // namespace

// The next line of the chunked framing (a chunk size, the end of a chunk's data, a trailer
// field), without its CRLF, once the connection's buffer holds all of it: it stays there until
// consume_line. Reads more of the connection as needed.
base::Result<std::string_view> ConnBody::next_line() {
  std::size_t looked = 0;  // bytes of the buffer known to hold no CRLF
  while (true) {
    const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const auto crlf = held.find("\r\n", looked);
    if (crlf != std::string_view::npos) {
      if (crlf > kMaxChunkLine) return fail(bad_chunk("chunk line too long"));
      return held.substr(0, crlf);
    }
    if (held.size() > kMaxChunkLine) return fail(bad_chunk("chunk line too long"));
    looked = held.empty() ? 0 : held.size() - 1;  // a CR at the end may meet its LF
    error_code ec;
    auto room = buffer_.prepare(4096);
    const std::size_t n = stream_.recv_some(static_cast<char*>(room.data()), room.size(), ec);
    if (auto err = read_error(ec)) return fail(std::move(*err));
    buffer_.commit(n);
  }
}

base::Result<std::size_t> ConnBody::read_chunked(std::span<char> buf) {
  while (true) {
    if (chunk_state_ == ChunkState::done) return 0;
    if (chunk_state_ == ChunkState::data) {
      auto got = read_bytes(buf, chunk_left_);
      if (!got) return got;
      chunk_left_ -= *got;
      if (chunk_left_ == 0) chunk_state_ = ChunkState::data_end;
      return got;
    }
    auto line = next_line();
    if (!line) return std::unexpected(line.error());
    const std::size_t used = line->size() + 2;
    switch (chunk_state_) {
      case ChunkState::data_end:
        if (!line->empty()) return fail(bad_chunk("chunk data longer than its size"));
        chunk_state_ = ChunkState::size_line;
        break;
      case ChunkState::size_line: {
        auto size = chunk_size(*line);
        if (!size) return fail(bad_chunk("bad chunk size"));
        if (*size == 0) {
          chunk_state_ = ChunkState::trailer;
        } else {
          if (*size > limit_ - taken_) {
            return fail(base::Error::status(413, std::string(kErrBodyTooLarge), "http: request body too large"));
          }
          taken_ += *size;
          chunk_left_ = *size;
          chunk_state_ = ChunkState::data;
        }
        break;
      }
      case ChunkState::trailer:
        if (line->empty()) {
          chunk_state_ = ChunkState::done;
          break;
        }
        trailer_bytes_ += used;
        if (trailer_bytes_ > kMaxTrailerBytes) return fail(bad_chunk("trailer too large"));
        if (!is_trailer_field(*line)) return fail(bad_chunk("bad trailer field"));
        break;
      default:
        break;
    }
    buffer_.consume(used);
  }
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
// land, than to copy the bytes into: each window of the room is made present in one system call
// (in huge pages where the system has them) just before the bytes go there. A window is never
// larger than what the body has brought so far, so that its memory grows with what arrives: a
// client that declares much and sends little costs address space, not memory.
void populate(char* from, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 << 20;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (size >= kHugePage) advise(from, size, kHugePage, MADV_HUGEPAGE);
  advise(from, size, page, MADV_POPULATE_WRITE);
}

// The largest window of a whole body made present at once, and the bytes a body brings before
// any is (those land in pages faulted in one by one).
constexpr std::size_t kWholeBodyWindow = 2 << 20;
constexpr std::size_t kFirstBytes = 64 << 10;

// Reads the whole body into `out` without zero-filling the room it reads into.
base::Result<void> read_whole_body(ConnBody& body, std::optional<std::uint64_t> length, std::string& out) {
  std::optional<base::Error> failure;
  auto fill = [&](std::size_t from, std::size_t to) {
    out.resize_and_overwrite(to, [&](char* p, std::size_t cap) {
      std::size_t got = from;
      std::size_t ready = from;  // the room up to here may be read into
      while (got < cap) {
        if (got == ready) {
          if (got < kFirstBytes) {
            ready = std::min(cap, kFirstBytes);
          } else {
            std::size_t window = std::min({cap - got, kWholeBodyWindow, got});
            populate(p + got, window);
            ready = got + window;
          }
        }
        auto n = body.read(std::span<char>(p + got, ready - got));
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
  // A declared length is taken at its word (within the body limit) for the room reserved:
  // growing step by step would copy the body several times, each copy faulting in fresh pages.
  // The room is reserved, not touched: it is made present only as the bytes come. A body of
  // unknown length grows from a small room, doubling.
  std::size_t step = length ? static_cast<std::size_t>(*length) : kFirstBytes;
  while (!failure && !body.done()) {
    std::size_t to = out.size() + step;
    if (length) to = std::min<std::size_t>(to, static_cast<std::size_t>(*length));
    if (to <= out.size()) break;
    fill(out.size(), to);
    step = std::min<std::size_t>(step * 2, 64 << 20);
  }
  if (failure) return std::unexpected(*failure);
  if (!body.done()) return base::fail(base::Error::status(400, std::string(kErrBodyBroken), "http: body longer than declared"));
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
