/*
 * Serves reads from bytes held in memory, gathers writes in a growing buffer, and drains any
 * source through loops that add each read's count before looking at its end or error.
 */
#include "base/byte_source.h"

#include <algorithm>
#include <cstring>

namespace base {

ReadResult BytesSource::read(std::span<std::uint8_t> buf) {
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return ReadResult{n, pos_ == data_.size(), std::nullopt};
}

Result<void> BytesSink::write(std::span<const std::uint8_t> data) {
  data_.insert(data_.end(), data.begin(), data.end());
  return {};
}

ReadResult read_full(ByteSource& source, std::span<std::uint8_t> buf) {
  ReadResult total;
  while (total.count < buf.size()) {
    ReadResult r = source.read(buf.subspan(total.count));
    total.count += r.count;
    if (r.error || r.end) {
      total.end = r.end;
      total.error = std::move(r.error);
      return total;
    }
  }
  return total;
}

Result<Bytes> read_all(ByteSource& source) {
  Bytes out;
  std::size_t filled = 0;
  for (;;) {
    // Keeps at least 4096 bytes free, so the source never sees an empty buffer; the size goes 0,
    // 65536, 131072.
    if (out.size() - filled < 4096) out.resize(std::max<std::size_t>(out.size() * 2, 64 * 1024));
    ReadResult r = source.read(std::span(out).subspan(filled));
    filled += r.count;
    if (r.error) return std::unexpected(*r.error);
    if (r.end) break;
  }
  out.resize(filled);
  return out;
}

}  // namespace base
