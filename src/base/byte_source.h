// Byte sources and sinks: the one shape in which streamed content crosses our interfaces
// (local files, platform transfers, remote storage accounts).
//
// A ByteSource read fills the front of a buffer and reports how many bytes it wrote together
// with how the read ended: more may follow, the input has ended, or an error. Bytes reported
// with an end or an error are valid and belong to the stream. A ByteSink write takes the
// whole buffer or fails. Both may hold something to release; close() does that, and for
// those that hold nothing it does nothing.
//
// One source or sink is used by one thread at a time; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

struct ReadResult {
  std::size_t count = 0;       // bytes written to the front of the buffer
  bool end = false;            // the input has ended (count may still be > 0)
  std::optional<Error> error;  // the read failed (count may still be > 0)

  bool ok() const { return !error.has_value(); }
};

class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  // An empty buffer gives a count of 0 and neither end nor error, unless the input is known
  // to have ended.
  virtual ReadResult read(std::span<std::uint8_t> buf) = 0;
  // Releases what the source holds; later reads fail. A second close does nothing.
  virtual Result<void> close() { return {}; }
};

class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  // Writes all of `data` or fails; after a failure what reached the destination is unknown.
  virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
  // Flushes and releases what the sink holds; a failure here means the content may be lost.
  virtual Result<void> close() { return {}; }
};

// Reads from a caller's bytes, which must outlive the source.
class BytesSource final : public ByteSource {
 public:
  explicit BytesSource(std::span<const std::uint8_t> data) : data_(data) {}
  ReadResult read(std::span<std::uint8_t> buf) override;

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Appends to a byte string it owns.
class BytesSink final : public ByteSink {
 public:
  BytesSink() = default;
  explicit BytesSink(std::size_t reserve) { data_.reserve(reserve); }
  Result<void> write(std::span<const std::uint8_t> data) override;
  const Bytes& data() const { return data_; }
  Bytes take() { return std::move(data_); }

 private:
  Bytes data_;
};

// Reads until `buf` is full or the source ends or fails; gives the bytes read and how it
// ended (end and error as the last read reported them).
ReadResult read_full(ByteSource& source, std::span<std::uint8_t> buf);

// Everything the source gives up to its end; fails with the source's error.
Result<Bytes> read_all(ByteSource& source);

}  // namespace base
