/*
 * Encodes values into MessagePack bytes and decodes them back from a span of input. The writer
 * appends a header and then the data; a failure is remembered until finish(), so callers need not
 * check each call. The reader takes one head at a time through next(), and skip(), any() and the
 * typed readers then consume what that head announces. Position, nesting depth, key path and the
 * memory budget for untyped values are state of the reader and carry over from one value to the
 * next.
 */
#include "vmcontrol/wire/msgpack.h"

#include <bit>
#include <cstring>

#include "base/format.h"
#include "base/hex.h"

namespace vmcontrol::wire {

namespace {

// Writer::time, the untyped reader and read_time must agree on this number, since it alone tells a
// timestamp from other extensions.
constexpr std::int8_t kTimestampExt = -1;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

// ---- Writer ----

void Writer::put_be(std::uint64_t v, int bytes) {
  // Highest byte first: 200 in two bytes goes out as 00 c8. Bits above the asked width are cut
  // off, which is what lets a negative number, widened to 64 bits, be written in one, two or four
  // bytes.
  for (int i = bytes - 1; i >= 0; --i) put(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::nil() { put(0xc0); }

void Writer::boolean(bool b) { put(b ? 0xc3 : 0xc2); }

// Tries the forms from narrow to wide, so each test may rely on the earlier ones having failed: -5
// is the single byte fb, -33 is d0 df, and 200, too large for int8, is d1 00 c8.
void Writer::signed_integer(std::int64_t i) {
  if (i >= 0 && i <= 127) {
    put(static_cast<std::uint8_t>(i));
  } else if (i < 0 && i >= -32) {
    put(static_cast<std::uint8_t>(i));
  } else if (i >= INT8_MIN && i <= INT8_MAX) {
    put(0xd0);
    put_be(static_cast<std::uint64_t>(i), 1);
  } else if (i >= INT16_MIN && i <= INT16_MAX) {
    put(0xd1);
    put_be(static_cast<std::uint64_t>(i), 2);
  } else if (i >= INT32_MIN && i <= INT32_MAX) {
    put(0xd2);
    put_be(static_cast<std::uint64_t>(i), 4);
  } else {
    put(0xd3);
    put_be(static_cast<std::uint64_t>(i), 8);
  }
}

// Uses the unsigned forms, so 200 is cc c8 here but d1 00 c8 from signed_integer; the reader
// reports the two as different kinds.
void Writer::unsigned_integer(std::uint64_t u) {
  if (u <= 127) {
    put(static_cast<std::uint8_t>(u));
  } else if (u <= UINT8_MAX) {
    put(0xcc);
    put_be(u, 1);
  } else if (u <= UINT16_MAX) {
    put(0xcd);
    put_be(u, 2);
  } else if (u <= UINT32_MAX) {
    put(0xce);
    put_be(u, 4);
  } else {
    put(0xcf);
    put_be(u, 8);
  }
}

void Writer::float32(float f) {
  put(0xca);
  put_be(std::bit_cast<std::uint32_t>(f), 4);
}

void Writer::float64(double d) {
  put(0xcb);
  put_be(std::bit_cast<std::uint64_t>(d), 8);
}

void Writer::str(std::string_view s) {
  const std::size_t n = s.size();
  // The length field has at most four bytes. A refused text writes nothing, which leaves the
  // output one value short, but finish() then gives the error and not the bytes.
  if (n > UINT32_MAX) return fail(base::Error("msgpack: text of " + std::to_string(n) + " bytes is too long"));
  if (n <= 31) {
    put(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= UINT8_MAX) {
    put(0xd9);
    put_be(n, 1);
  } else if (n <= UINT16_MAX) {
    put(0xda);
    put_be(n, 2);
  } else {
    put(0xdb);
    put_be(n, 4);
  }
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::bin(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n > UINT32_MAX) return fail(base::Error("msgpack: byte string of " + std::to_string(n) + " bytes is too long"));
  if (n <= UINT8_MAX) {
    put(0xc4);
    put_be(n, 1);
  } else if (n <= UINT16_MAX) {
    put(0xc5);
    put_be(n, 2);
  } else {
    put(0xc6);
    put_be(n, 4);
  }
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::ext(std::int8_t type, std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n > UINT32_MAX) return fail(base::Error("msgpack: extension of " + std::to_string(n) + " bytes is too long"));
  // Five sizes have a header of their own that carries no length: 4 bytes of data start with d6
  // and the type, while 3 bytes start with c7 03 and the type. Empty data takes the c7 form too.
  switch (n) {
    case 1: put(0xd4); break;
    case 2: put(0xd5); break;
    case 4: put(0xd6); break;
    case 8: put(0xd7); break;
    case 16: put(0xd8); break;
    default:
      if (n <= UINT8_MAX) {
        put(0xc7);
        put_be(n, 1);
      } else if (n <= UINT16_MAX) {
        put(0xc8);
        put_be(n, 2);
      } else {
        put(0xc9);
        put_be(n, 4);
      }
  }
  put(static_cast<std::uint8_t>(type));
  out_.insert(out_.end(), data.begin(), data.end());
}

void Writer::time(const base::Time& t) {
  // A typed time field reads nil back as the zero time, so the value survives the round trip.
  if (t.is_zero()) return nil();
  const std::int64_t s = t.unix_seconds();
  const auto ns = static_cast<std::uint64_t>(t.nanos());
  std::uint8_t buf[12];
  // Seconds from 0 up to 2^34 - 1 leave the upper 30 bits for the nanoseconds, which stay below
  // 2^30. Earlier and later times fall through to the 12-byte form.
  if (s >= 0 && (static_cast<std::uint64_t>(s) >> 34) == 0) {
    const std::uint64_t packed = (ns << 34) | static_cast<std::uint64_t>(s);
    // The upper half is zero only when the nanoseconds are zero and the seconds fit 32 bits. One
    // second and one nanosecond pack to 00 00 00 04 00 00 00 01 and so need all eight bytes.
    if ((packed & 0xffffffff00000000ull) == 0) {
      for (int i = 0; i < 4; ++i) buf[i] = static_cast<std::uint8_t>(packed >> (8 * (3 - i)));
      return ext(kTimestampExt, std::span(buf, 4));
    }
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(packed >> (8 * (7 - i)));
    return ext(kTimestampExt, std::span(buf, 8));
  }
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<std::uint8_t>(ns >> (8 * (3 - i)));
  const auto us = static_cast<std::uint64_t>(s);
  for (int i = 0; i < 8; ++i) buf[4 + i] = static_cast<std::uint8_t>(us >> (8 * (7 - i)));
  ext(kTimestampExt, std::span(buf, 12));
}

void Writer::array_header(std::size_t n) {
  if (n <= 15) {
    put(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= UINT16_MAX) {
    put(0xdc);
    put_be(n, 2);
  } else {
    put(0xdd);
    put_be(n, 4);
  }
}

void Writer::map_header(std::size_t n) {
  if (n <= 15) {
    put(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= UINT16_MAX) {
    put(0xde);
    put_be(n, 2);
  } else {
    put(0xdf);
    put_be(n, 4);
  }
}

void Writer::any(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::nil: return nil();
    case Any::Kind::boolean: return boolean(v.as_bool());
    case Any::Kind::int64: return signed_integer(v.as_int64());
    case Any::Kind::uint64: return unsigned_integer(v.as_uint64());
    case Any::Kind::float64: return float64(v.as_double());
    case Any::Kind::str: return str(v.as_string());
    case Any::Kind::bin: return bin(v.as_bytes());
    case Any::Kind::array:
      array_header(v.as_array().size());
      for (const Any& e : v.as_array()) any(e);
      return;
    case Any::Kind::map:
      map_header(v.as_map().size());
      for (const auto& [k, e] : v.as_map()) {
        str(k);
        any(e);
      }
      return;
    case Any::Kind::ext: return ext(v.as_ext().type, v.as_ext().data);
    case Any::Kind::time: return time(v.as_time());
  }
}

void Writer::fail(base::Error err) {
  if (!error_) error_ = std::move(err);
}

base::Result<base::Bytes> Writer::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

// ---- Reader ----

namespace {

std::uint64_t be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace

base::Result<Type> Reader::peek_type() const {
  // A caller can thus tell input that was empty from input that was cut off.
  if (pos_ >= in_.size()) return base::fail(pos_ == 0 ? "EOF" : "unexpected EOF");
  const std::uint8_t b = in_[pos_];
  // The order matters: the tests up to str name only the upper end of their range and rely on the
  // ones before them.
  if (b <= 0x7f) return Type::uint64;
  if (b <= 0x8f) return Type::map;
  if (b <= 0x9f) return Type::array;
  if (b <= 0xbf) return Type::str;
  if (b >= 0xe0) return Type::int64;
  switch (b) {
    case 0xc0: return Type::nil;
    case 0xc2:
    case 0xc3: return Type::boolean;
    case 0xc4:
    case 0xc5:
    case 0xc6: return Type::bin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: return Type::ext;
    case 0xca: return Type::float32;
    case 0xcb: return Type::float64;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: return Type::uint64;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: return Type::int64;
    case 0xd9:
    case 0xda:
    case 0xdb: return Type::str;
    case 0xdc:
    case 0xdd: return Type::array;
    case 0xde:
    case 0xdf: return Type::map;
    // With the cases above, only c1 gets here, a byte that MessagePack never uses.
    default: return std::unexpected(error("invalid byte 0x" + base::to_hex(std::span(&b, 1))));
  }
}

// Reads the first byte, then the length or scalar after it, then the body, and moves the position
// only once all of it was there. The body is a view into the input, not a copy, so the input must
// outlive the head.
base::Result<Head> Reader::next() {
  const std::size_t size = in_.size();
  if (pos_ >= size) return base::fail(pos_ == 0 ? "EOF" : "unexpected EOF");
  const std::uint8_t* const data = in_.data();
  const std::uint8_t b = data[pos_];
  Head h;
  // Everything after the first byte is taken from `at` on; input that ends too soon marks
  // `short_input`, and the value is then refused as a whole. The helpers are inlined: the
  // head of every value read passes here, and a call for each costs as much as their work.
  std::size_t at = pos_ + 1;
  bool short_input = false;
  // A big-endian length or scalar of `width` bytes.
  auto number = [&](std::size_t width) __attribute__((always_inline))->std::uint64_t {
    if (size - at < width) {
      short_input = true;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data[at + i];
    at += width;
    return v;
  };
  auto body = [&](std::uint64_t n) __attribute__((always_inline)) {
    if (short_input || size - at < n) {
      short_input = true;
      return;
    }
    h.body = in_.subspan(at, n);
    h.len = static_cast<std::uint32_t>(n);
    at += n;
  };
  // A container's elements need at least one byte each; refusing a count beyond the input
  // keeps a forged header from making anyone reserve memory for it.
  auto count = [&](std::uint64_t n, std::uint64_t bytes_per) __attribute__((always_inline)) {
    // The count has at most 32 bits and bytes_per is 1 or 2, so the product cannot overflow.
    if (short_input || n * bytes_per > size - at) {
      short_input = true;
      return;
    }
    h.len = static_cast<std::uint32_t>(n);
  };
  if (b <= 0x7f) {
    h.type = Type::uint64;
    h.u = b;
  } else if (b <= 0x8f) {
    h.type = Type::map;
    // An entry is a key and a value, so at least two bytes: after 83, six more bytes must remain
    // or the map is refused here.
    count(b & 0x0f, 2);
  } else if (b <= 0x9f) {
    h.type = Type::array;
    count(b & 0x0f, 1);
  } else if (b <= 0xbf) {
    h.type = Type::str;
    body(b & 0x1f);
  } else if (b >= 0xe0) {
    h.type = Type::int64;
    h.i = static_cast<std::int8_t>(b);
  } else {
    switch (b) {
      case 0xc0: h.type = Type::nil; break;
      case 0xc2:
      case 0xc3:
        h.type = Type::boolean;
        h.b = b == 0xc3;
        break;
      case 0xc4:
      case 0xc5:
      case 0xc6:
        h.type = Type::bin;
        // The first byte also gives the width of the length: c4, c5 and c6 stand for 1, 2 and 4
        // bytes.
        body(number(std::size_t{1} << (b - 0xc4)));
        break;
      case 0xd9:
      case 0xda:
      case 0xdb:
        h.type = Type::str;
        body(number(std::size_t{1} << (b - 0xd9)));
        break;
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        h.type = Type::ext;
        const std::uint64_t n = number(std::size_t{1} << (b - 0xc7));
        h.ext_type = static_cast<std::int8_t>(number(1));
        body(n);
        break;
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        h.type = Type::ext;
        h.ext_type = static_cast<std::int8_t>(number(1));
        body(std::size_t{1} << (b - 0xd4));
        break;
      case 0xca:
        h.type = Type::float32;
        h.f = std::bit_cast<float>(static_cast<std::uint32_t>(number(4)));
        break;
      case 0xcb:
        h.type = Type::float64;
        h.f = std::bit_cast<double>(number(8));
        break;
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        h.type = Type::uint64;
        h.u = number(std::size_t{1} << (b - 0xcc));
        break;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        h.type = Type::int64;
        const std::size_t w = std::size_t{1} << (b - 0xd0);
        // Sign-extend from the value's width.
        const int shift = static_cast<int>(64 - 8 * w);
        // The top bit of the value lands in bit 63 and the arithmetic shift copies it down: for d0
        // df, w is 1, shift is 56 and df becomes -33. With w at 8 the shift is 0.
        h.i = static_cast<std::int64_t>(number(w) << shift) >> shift;
        break;
      }
      case 0xdc:
      case 0xdd:
        h.type = Type::array;
        count(number(b == 0xdc ? 2 : 4), 1);
        break;
      case 0xde:
      case 0xdf:
        h.type = Type::map;
        count(number(b == 0xde ? 2 : 4), 2);
        break;
      default: return std::unexpected(error("invalid byte 0x" + base::to_hex(std::span(&b, 1))));
    }
  }
  // The position has not moved yet, so a failed read leaves the reader at the start of this value.
  if (short_input) return base::fail("unexpected EOF");
  pos_ = at;
  return h;
}

base::Result<void> Reader::enter() {
  // Counts first and compares after, so level 1000 still passes and level 1001 fails.
  if (++depth_ > kMaxDepth) return std::unexpected(error("nesting deeper than " + std::to_string(kMaxDepth) + " levels"));
  return {};
}

// For 93 01 91 02 03 the outer array owes 3 values. At the inner array the 1 still to come is put
// aside, and after 02 it is taken up again to read 03. Once nothing is owed at any level, the
// position is just past the value.
base::Result<void> Reader::skip() {
  // Iterative, so hostile nesting costs no stack. Each open container remembers the values
  // its parent still owes; the number of them is the depth, however many siblings came before.
  constexpr std::size_t kInline = 16;
  std::uint64_t near[kInline];
  std::vector<std::uint64_t> far;
  std::size_t levels = 0;
  std::uint64_t owed = 1;  // values the innermost open container (or the top) still owes
  while (true) {
    while (owed == 0) {
      if (levels == 0) return {};
      --levels;
      owed = levels < kInline ? near[levels] : far[levels - kInline];
      if (levels >= kInline) far.pop_back();
    }
    auto h = next();
    if (!h) return std::unexpected(h.error());
    --owed;
    if (h->type != Type::array && h->type != Type::map) continue;
    // The containers the caller has already entered are in depth_. This check comes before the one
    // for an empty container, because any() counts an empty one as a level as well.
    if (depth_ + static_cast<int>(levels) + 1 > kMaxDepth) {
      return std::unexpected(error("nesting deeper than " + std::to_string(kMaxDepth) + " levels"));
    }
    // Widened to 64 bits before doubling, since a map may announce more than 2^31 entries.
    const std::uint64_t inner = h->type == Type::map ? 2ull * h->len : h->len;
    if (inner == 0) continue;
    if (levels < kInline) near[levels] = owed;
    else far.push_back(owed);
    ++levels;
    owed = inner;
  }
}

namespace {

// What one decoded value of each kind costs beyond its bytes, roughly: the Any itself, and for
// a map entry its tree node and key.
constexpr std::size_t kAnyNodeCost = sizeof(Any);
constexpr std::size_t kAnyEntryCost = sizeof(Any) + sizeof(std::string) + 32;

}  // namespace

base::Result<void> Reader::charge_any(std::size_t bytes) {
  // Compared before subtracting, so the unsigned budget cannot wrap; a refused charge leaves it
  // unchanged.
  if (bytes > any_budget_) {
    return std::unexpected(error("value takes far more memory than its " + std::to_string(in_.size()) + " bytes"));
  }
  any_budget_ -= bytes;
  return {};
}

base::Result<Any> Reader::any() {
  // Untyped values cost several times their encoded size (an empty array is one byte, and an
  // Any beside it); the input pays for them up to a fixed multiple of its size, so decoding
  // stays within that and a crafted payload is refused early instead of filling memory.
  if (!any_budget_set_) {
    // Set once per reader, so the untyped fields of one record draw on the same budget: 1 MiB of
    // input allows 18 MiB in total.
    any_budget_set_ = true;
    any_budget_ = kAnyBudgetFloor + kAnyBudgetPerByte * in_.size();
  }
  if (auto charged = charge_any(kAnyNodeCost); !charged) return std::unexpected(charged.error());
  return any_at_depth();
}

// The value's own Any has been paid for by the caller.
base::Result<Any> Reader::any_at_depth() {
  auto h = next();
  if (!h) return std::unexpected(h.error());
  switch (h->type) {
    case Type::nil: return Any();
    case Type::boolean: return Any(h->b);
    case Type::int64: return Any(h->i);
    // Small non-negative numbers arrive here whatever type they had: an int64 5 is written as 05
    // and read as unsigned.
    case Type::uint64: return Any(h->u);
    case Type::float32:
    case Type::float64: return Any(h->f);
    case Type::str:
      if (auto c = charge_any(h->body.size()); !c) return std::unexpected(c.error());
      return Any(std::string(h->body.begin(), h->body.end()));
    case Type::bin:
      if (auto c = charge_any(h->body.size()); !c) return std::unexpected(c.error());
      return Any(base::Bytes(h->body.begin(), h->body.end()));
    case Type::ext: {
      // Timestamps become times; other extensions keep their type number and bytes, so they can be
      // written again unchanged.
      if (h->ext_type == kTimestampExt) {
        base::Time t;
        auto r = detail::read_time(*this, *h, t);
        if (!r) return std::unexpected(r.error());
        return Any(t);
      }
      if (auto c = charge_any(h->body.size()); !c) return std::unexpected(c.error());
      return Any(Ext{h->ext_type, base::Bytes(h->body.begin(), h->body.end())});
    }
    case Type::array: {
      auto e = enter();
      if (!e) return std::unexpected(e.error());
      // Paid before the room is reserved, so a long array header costs nothing it did not pay.
      if (auto c = charge_any(std::size_t{h->len} * kAnyNodeCost); !c) return std::unexpected(c.error());
      AnyArray a;
      a.reserve(h->len);
      for (std::uint32_t i = 0; i < h->len; ++i) {
        // Calling any() here would charge for the element's own Any a second time.
        auto v = any_at_depth();
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      leave();
      return Any(std::move(a));
    }
    case Type::map: {
      auto e = enter();
      if (!e) return std::unexpected(e.error());
      AnyMap m;
      for (std::uint32_t i = 0; i < h->len; ++i) {
        auto k = next();
        if (!k) return std::unexpected(k.error());
        if (k->type != Type::str && k->type != Type::bin) return std::unexpected(type_error(*k, "string key"));
        // Entries are paid for one at a time, as a tree has no room to reserve up front; a
        // repeated key pays again.
        if (auto c = charge_any(kAnyEntryCost + k->body.size()); !c) return std::unexpected(c.error());
        std::string key(k->body.begin(), k->body.end());
        auto v = any_at_depth();
        if (!v) return v;
        // With a repeated key the last value wins.
        m.insert_or_assign(std::move(key), std::move(*v));
      }
      leave();
      return Any(std::move(m));
    }
  }
  return Any();
}

std::string Reader::where() const {
  // Keys are on the path only while match_field reads a record's field, so a value outside any
  // record has none. A field b inside a field a is shown as a.b.
  if (path_len_ == 0) return "a value";
  std::string p;
  for (std::size_t i = 0; i < path_len_; ++i) {
    if (i > 0) p += '.';
    p += i < kNearPath ? path_near_[i] : path_far_[i - kNearPath];
  }
  return "field " + base::quote(p);
}

base::Error Reader::type_error(const Head& got, std::string_view want) const {
  return base::Error("msgpack: cannot decode " + std::string(type_text(got)) + " into " + where() + " of type " +
                     std::string(want));
}

base::Error Reader::overflow_error(const Head& got, std::string_view want) const {
  const std::string v = got.type == Type::uint64 ? std::to_string(got.u) : std::to_string(got.i);
  return base::Error("msgpack: value " + v + " overflows " + where() + " of type " + std::string(want));
}

base::Error Reader::error(std::string_view what) const {
  // An invalid first byte is reported at its own offset, since next() has not moved past it;
  // errors found later, such as those of read_time, give the offset after the value.
  return base::Error("msgpack: " + std::string(what) + " at offset " + std::to_string(pos_));
}

std::string_view type_text(const Head& h) {
  switch (h.type) {
    case Type::nil: return "nil";
    case Type::boolean: return "bool";
    case Type::int64: return "negative integer";
    case Type::uint64: return "positive integer";
    case Type::float32: return "float32";
    case Type::float64: return "float64";
    case Type::str: return "str";
    case Type::bin: return "bin";
    case Type::array: return "array";
    case Type::map: return "map";
    case Type::ext: return "ext";
  }
  return "value";
}

namespace detail {

// The length of the body picks the form, mirroring Writer::time, and out is set only after the
// checks have passed.
base::Result<void> read_time(Reader& r, const Head& h, base::Time& out) {
  if (h.type != Type::ext || h.ext_type != kTimestampExt) return std::unexpected(r.type_error(h, "time"));
  const auto& d = h.body;
  std::int64_t secs = 0;
  std::uint64_t nanos = 0;
  if (d.size() == 4) {
    secs = static_cast<std::int64_t>(be(d));
  } else if (d.size() == 8) {
    const std::uint64_t packed = be(d);
    // The upper 30 bits are nanoseconds and the lower 34 seconds: 00 00 00 04 00 00 00 01 gives
    // one of each.
    nanos = packed >> 34;
    secs = static_cast<std::int64_t>(packed & ((1ull << 34) - 1));
  } else if (d.size() == 12) {
    nanos = be(d.first(4));
    // The cast brings back the sign for times before 1970.
    secs = static_cast<std::int64_t>(be(d.subspan(4)));
  } else {
    return std::unexpected(r.error("timestamp extension of " + std::to_string(d.size()) + " bytes"));
  }
  // The longer forms can hold too much: 30 bits reach 1073741823 and 32 bits go further, both
  // beyond the last valid 999999999.
  if (nanos >= static_cast<std::uint64_t>(kNanosPerSecond)) {
    return std::unexpected(r.error("timestamp nanoseconds " + std::to_string(nanos) + " out of range"));
  }
  out = base::Time::from_unix(secs, static_cast<std::int64_t>(nanos));
  return {};
}

}  // namespace detail

// ---- Any ----

std::string_view Any::type_name() const {
  switch (kind()) {
    case Kind::nil: return "nil";
    case Kind::boolean: return "bool";
    case Kind::int64: return "int64";
    case Kind::uint64: return "uint64";
    case Kind::float64: return "float64";
    case Kind::str: return "string";
    case Kind::bin: return "[]byte";
    case Kind::array: return "[]any";
    case Kind::map: return "map[string]any";
    case Kind::ext: return "ext";
    case Kind::time: return "time";
  }
  return "any";
}

}  // namespace vmcontrol::wire
