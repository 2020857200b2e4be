// The MessagePack codec of the VM-control protocol, driven by the same field lists as JSON
// (json_fields()). No per-record code: a record is a map with one entry per field in list
// order, keyed by the field's key, with omit_empty honoured.
//
// What each C++ type becomes:
//   bool -> bool; signed integers -> positive fixint up to 127, else the shortest int form
//   (200 is d1 00 c8); unsigned integers and enums over them -> the shortest uint form;
//   float -> float32; double -> float64; std::string -> str (str8 included); base::Bytes ->
//   bin; std::optional and smart pointers -> nil when absent; std::vector/std::array -> array
//   (empty too); std::map with text or integer keys -> map (empty too); base::Time -> the
//   timestamp extension (-1) in its 32-, 64- or 96-bit form, the zero time as nil; Any -> its
//   value; a Record -> map; a type with msgpack hooks -> what they write.
//
// Reading fills the same types: keys are matched exactly, unknown keys are skipped and missing
// ones leave their fields as they are; nil gives the zero value; str and bin are both taken for
// texts and bytes; an integer must fit its field; nesting deeper than 1000 levels fails; a
// length beyond the remaining input fails before anything is allocated; untyped values (Any)
// may take at most a fixed multiple of the input's size in memory, else reading fails; bytes
// after the first value are ignored; no bytes at all fail with "EOF". Errors name the key path:
//   msgpack: cannot decode str into field "i" of type uint32
//   msgpack: value 300 overflows field "s" of type uint8
//
// Hooks: a member `void msgpack_write(vmcontrol::wire::Writer&) const` writing exactly one
// value, and `base::Result<void> msgpack_read(vmcontrol::wire::Reader&)` reading exactly one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "base/time.h"
#include "base/type_traits.h"
#include "vmcontrol/wire/any.h"

namespace vmcontrol::wire {

class Writer {
 public:
  Writer() = default;
  // A writer whose output begins with `gap` bytes left for the caller, with room for
  // `capacity` bytes in all before it first grows.
  Writer(std::size_t gap, std::size_t capacity) {
    out_.reserve(std::max(gap, capacity));
    out_.resize(gap);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void nil();
  void boolean(bool b);
  // Positive fixint up to 127, negative fixint from -32, else int8/16/32/64.
  void signed_integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void float32(float f);
  void float64(double d);
  void str(std::string_view s);
  void bin(std::span<const std::uint8_t> b);
  void ext(std::int8_t type, std::span<const std::uint8_t> data);
  // The timestamp extension; the zero time as nil.
  void time(const base::Time& t);
  void array_header(std::size_t n);
  void map_header(std::size_t n);
  void any(const Any& v);
  // Bytes that already hold one whole encoded value, copied as they are.
  void raw(std::span<const std::uint8_t> encoded) { out_.insert(out_.end(), encoded.begin(), encoded.end()); }

  template <typename T>
  void value(const T& v);

  // Records a failure; the first one is what finish() reports.
  void fail(base::Error err);
  bool failed() const { return error_.has_value(); }

  base::Result<base::Bytes> finish() &&;

 private:
  void put(std::uint8_t b) { out_.push_back(b); }
  void put_be(std::uint64_t v, int bytes);

  base::Bytes out_;
  std::optional<base::Error> error_;
};

// The kinds of MessagePack values, as a reader sees them.
enum class Type { nil, boolean, int64, uint64, float32, float64, str, bin, array, map, ext };

// One value's head: its kind, its scalar, or the length of its body.
struct Head {
  Type type = Type::nil;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::uint32_t len = 0;      // bytes of str/bin/ext, elements of array, entries of map
  std::int8_t ext_type = 0;
  std::span<const std::uint8_t> body;  // str, bin and ext bytes
};

class Reader {
 public:
  static constexpr int kMaxDepth = 1000;
  // The memory that the untyped values (Any) read from one input may take, roughly: this
  // floor plus this many bytes per input byte. Beyond it reading fails.
  static constexpr std::size_t kAnyBudgetFloor = std::size_t{16} << 20;
  static constexpr std::size_t kAnyBudgetPerByte = 2;

  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next value's head, consumed (the body of a str, bin or ext too; the elements of an
  // array or map follow). Fails with "EOF" at the very start of empty input and with
  // "unexpected EOF" when the input ends inside a value.
  base::Result<Head> next();
  // The kind of the next value without consuming it.
  base::Result<Type> peek_type() const;
  // Consumes one whole value.
  base::Result<void> skip();
  base::Result<Any> any();

  // Nesting: every container read counts one level; beyond kMaxDepth reading fails. skip()
  // counts the same way, so whatever reads as an Any can be skipped.
  base::Result<void> enter();
  void leave() { --depth_; }

  // The key path for error texts.
  void push_key(std::string_view k) {
    if (path_len_ < kNearPath) path_near_[path_len_] = k;
    else path_far_.push_back(k);
    ++path_len_;
  }
  void pop_key() {
    --path_len_;
    if (path_len_ >= kNearPath) path_far_.pop_back();
  }
  base::Error type_error(const Head& got, std::string_view want) const;
  base::Error overflow_error(const Head& got, std::string_view want) const;
  base::Error error(std::string_view what) const;

  std::size_t offset() const { return pos_; }

  template <typename T>
  base::Result<void> value(T& out);

 private:
  base::Result<Any> any_at_depth();
  base::Result<void> charge_any(std::size_t bytes);
  std::string where() const;

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // The key path: its first kNearPath keys in place, so that a record's fields are read
  // without an allocation, the deeper ones after them.
  static constexpr std::size_t kNearPath = 8;
  std::array<std::string_view, kNearPath> path_near_{};
  std::vector<std::string_view> path_far_;
  std::size_t path_len_ = 0;
  bool any_budget_set_ = false;
  std::size_t any_budget_ = 0;  // what untyped values may still take
};

// The name of a value's kind in error texts ("str", "positive integer", "map").
std::string_view type_text(const Head& h);

namespace detail {

using base::is_map;
using base::is_optional;
using base::is_smart_ptr;
using base::is_std_array;
using base::is_vector;

template <typename T>
concept WriteHook = requires(const T& t, Writer& w) { t.msgpack_write(w); };
template <typename T>
concept ReadHook = requires(T& t, Reader& r) {
  { t.msgpack_read(r) } -> std::same_as<base::Result<void>>;
};

template <typename T>
concept Text = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
bool is_empty(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (base::json::Record<U> || WriteHook<U>) {
    return false;
  } else if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U>) {
    return v == U{};
  } else if constexpr (Text<U>) {
    return std::string_view(v).empty();
  } else if constexpr (is_optional<U>::value || is_smart_ptr<U>::value) {
    return !v;
  } else if constexpr (std::is_same_v<U, base::Time>) {
    return v.is_zero();
  } else if constexpr (std::is_same_v<U, Any>) {
    return v.is_nil();
  } else if constexpr (is_vector<U>::value || is_std_array<U>::value || is_map<U>::value) {
    return v.size() == 0;
  } else {
    return false;
  }
}

template <typename T>
void write(Writer& w, const T& v);

template <typename T>
void write(Writer& w, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (WriteHook<U>) {
    v.msgpack_write(w);
  } else if constexpr (std::is_same_v<U, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_enum_v<U>) {
    write(w, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    w.signed_integer(v);
  } else if constexpr (std::is_integral_v<U>) {
    w.unsigned_integer(v);
  } else if constexpr (std::is_same_v<U, float>) {
    w.float32(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    w.float64(static_cast<double>(v));
  } else if constexpr (Text<U>) {
    w.str(std::string_view(v));
  } else if constexpr (std::is_same_v<U, base::Bytes>) {
    w.bin(v);
  } else if constexpr (std::is_same_v<U, base::Time>) {
    w.time(v);
  } else if constexpr (std::is_same_v<U, Any>) {
    w.any(v);
  } else if constexpr (is_optional<U>::value || is_smart_ptr<U>::value) {
    if (v) write(w, *v);
    else w.nil();
  } else if constexpr (base::json::Record<U>) {
    constexpr auto fields = U::json_fields();
    std::size_t n = 0;
    base::apply_fields([&](const auto&... f) { ((n += (f.flags.has(base::json::omit_empty) && is_empty(v.*(f.member))) ? 0 : 1), ...); },
               fields);
    w.map_header(n);
    base::apply_fields([&](const auto&... f) {
      auto one = [&](const auto& fld) {
        const auto& member = v.*(fld.member);
        if (fld.flags.has(base::json::omit_empty) && is_empty(member)) return;
        w.str(fld.key);
        write(w, member);
      };
      (one(f), ...);
    }, fields);
  } else if constexpr (is_map<U>::value) {
    w.map_header(v.size());
    for (const auto& [k, val] : v) {
      write(w, k);
      write(w, val);
    }
  } else if constexpr (is_vector<U>::value || is_std_array<U>::value) {
    w.array_header(v.size());
    for (const auto& e : v) write(w, e);
  } else {
    static_assert(sizeof(U) == 0, "msgpack: no MessagePack form for this type (add json_fields() or msgpack hooks)");
  }
}

// The type name used in error texts for a field of type U.
template <typename U>
constexpr std::string_view field_type_name() {
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_enum_v<U>) return field_type_name<std::underlying_type_t<U>>();
  else if constexpr (std::is_same_v<U, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<U, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<U, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<U, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<U, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<U, std::uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<U, std::uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<U, std::uint64_t>) return "uint64";
  else if constexpr (std::is_integral_v<U>) return std::is_signed_v<U> ? "integer" : "unsigned integer";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_floating_point_v<U>) return "float64";
  else if constexpr (std::is_same_v<U, std::string>) return "string";
  else if constexpr (std::is_same_v<U, base::Bytes>) return "bytes";
  else if constexpr (std::is_same_v<U, base::Time>) return "time";
  else if constexpr (is_vector<U>::value || is_std_array<U>::value) return "array";
  else return "map";
}

base::Result<void> read_time(Reader& r, const Head& h, base::Time& out);

template <typename U>
base::Result<void> read_integer(Reader& r, const Head& h, U& out) {
  using L = std::numeric_limits<U>;
  if (h.type == Type::uint64) {
    if (h.u > static_cast<std::uint64_t>(L::max())) return std::unexpected(r.overflow_error(h, field_type_name<U>()));
    out = static_cast<U>(h.u);
    return {};
  }
  if (h.type == Type::int64) {
    if constexpr (std::is_signed_v<U>) {
      if (h.i < static_cast<std::int64_t>(L::min()) || h.i > static_cast<std::int64_t>(L::max())) {
        return std::unexpected(r.overflow_error(h, field_type_name<U>()));
      }
    } else {
      if (h.i < 0 || static_cast<std::uint64_t>(h.i) > static_cast<std::uint64_t>(L::max())) {
        return std::unexpected(r.overflow_error(h, field_type_name<U>()));
      }
    }
    out = static_cast<U>(h.i);
    return {};
  }
  return std::unexpected(r.type_error(h, field_type_name<U>()));
}

template <typename T>
base::Result<void> read(Reader& r, T& out);

template <typename T, typename F>
bool match_field(Reader& r, T& obj, const F& f, std::string_view key, base::Result<void>& res, bool& matched) {
  if (matched || f.key != key) return false;
  matched = true;
  r.push_key(f.key);
  res = read(r, obj.*(f.member));
  r.pop_key();
  return true;
}

// An optional or a smart pointer: nil empties it, anything else is read into its value.
template <typename U>
base::Result<void> read_nullable(Reader& r, U& out) {
  auto t = r.peek_type();
  if (!t) return std::unexpected(t.error());
  if (*t == Type::nil) {
    out.reset();
    return r.skip();
  }
  if constexpr (is_optional<U>::value) {
    if (!out) out.emplace();
    return read(r, *out);
  } else {
    // A fresh value, so a pointer to a const record never has its target changed.
    using E = std::remove_const_t<typename U::element_type>;
    auto fresh = std::make_unique<E>();
    auto res = read(r, *fresh);
    if (!res) return res;
    out = std::move(fresh);
    return {};
  }
}

template <typename U>
base::Result<void> read_floating(Reader& r, const Head& h, U& out) {
  switch (h.type) {
    case Type::float32:
    case Type::float64: out = static_cast<U>(h.f); return {};
    case Type::int64: out = static_cast<U>(h.i); return {};
    case Type::uint64: out = static_cast<U>(h.u); return {};
    default: return std::unexpected(r.type_error(h, field_type_name<U>()));
  }
}

// The readers of the container forms, each given the head read for it.

// A record from a map: each key read into the field of that name, others skipped.
template <typename U>
base::Result<void> read_record(Reader& r, const Head& h, U& out) {
  if (h.type != Type::map) return std::unexpected(r.type_error(h, "map"));
  auto entered = r.enter();
  if (!entered) return entered;
  constexpr auto fields = U::json_fields();
  for (std::uint32_t i = 0; i < h.len; ++i) {
    auto k = r.next();
    if (!k) return std::unexpected(k.error());
    if (k->type != Type::str && k->type != Type::bin) return std::unexpected(r.type_error(*k, "string key"));
    const std::string_view key(reinterpret_cast<const char*>(k->body.data()), k->body.size());
    base::Result<void> res;
    bool matched = false;
    base::apply_fields([&](const auto&... f) { (match_field(r, out, f, key, res, matched), ...); }, fields);
    if (!matched) res = r.skip();
    if (!res) return res;
  }
  r.leave();
  return {};
}

template <typename U>
base::Result<void> read_map(Reader& r, const Head& h, U& out) {
  if (h.type != Type::map) return std::unexpected(r.type_error(h, "map"));
  auto entered = r.enter();
  if (!entered) return entered;
  out.clear();
  for (std::uint32_t i = 0; i < h.len; ++i) {
    typename U::key_type key{};
    auto rk = read(r, key);
    if (!rk) return rk;
    typename U::mapped_type item{};
    auto rv = read(r, item);
    if (!rv) return rv;
    out.insert_or_assign(std::move(key), std::move(item));
  }
  r.leave();
  return {};
}

template <typename U>
base::Result<void> read_vector(Reader& r, const Head& h, U& out) {
  if (h.type != Type::array) return std::unexpected(r.type_error(h, "array"));
  auto entered = r.enter();
  if (!entered) return entered;
  out.clear();
  for (std::uint32_t i = 0; i < h.len; ++i) {
    typename U::value_type item{};
    auto res = read(r, item);
    if (!res) return res;
    out.push_back(std::move(item));
  }
  r.leave();
  return {};
}

// A fixed array: elements beyond its size are skipped, missing ones left at their default.
template <typename U>
base::Result<void> read_array(Reader& r, const Head& h, U& out) {
  if (h.type != Type::array) return std::unexpected(r.type_error(h, "array"));
  auto entered = r.enter();
  if (!entered) return entered;
  out = U{};
  for (std::uint32_t i = 0; i < h.len; ++i) {
    auto res = i < out.size() ? read(r, out[i]) : r.skip();
    if (!res) return res;
  }
  r.leave();
  return {};
}

template <typename T>
base::Result<void> read(Reader& r, T& out) {
  using U = std::remove_cvref_t<T>;
  if constexpr (ReadHook<U>) {
    return out.msgpack_read(r);
  } else if constexpr (std::is_same_v<U, Any>) {
    auto v = r.any();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  } else if constexpr (is_optional<U>::value || is_smart_ptr<U>::value) {
    return read_nullable(r, out);
  } else {
    auto h = r.next();
    if (!h) return std::unexpected(h.error());
    if (h->type == Type::nil) {
      out = U{};
      return {};
    }
    if constexpr (std::is_same_v<U, bool>) {
      if (h->type != Type::boolean) return std::unexpected(r.type_error(*h, "bool"));
      out = h->b;
      return {};
    } else if constexpr (std::is_enum_v<U>) {
      std::underlying_type_t<U> n{};
      auto res = read_integer(r, *h, n);
      if (res) out = static_cast<U>(n);
      return res;
    } else if constexpr (std::is_integral_v<U>) {
      return read_integer(r, *h, out);
    } else if constexpr (std::is_floating_point_v<U>) {
      return read_floating(r, *h, out);
    } else if constexpr (std::is_same_v<U, std::string>) {
      if (h->type != Type::str && h->type != Type::bin) return std::unexpected(r.type_error(*h, "string"));
      out.assign(h->body.begin(), h->body.end());
      return {};
    } else if constexpr (std::is_same_v<U, base::Bytes>) {
      if (h->type != Type::str && h->type != Type::bin) return std::unexpected(r.type_error(*h, "bytes"));
      out.assign(h->body.begin(), h->body.end());
      return {};
    } else if constexpr (std::is_same_v<U, base::Time>) {
      return read_time(r, *h, out);
    } else if constexpr (base::json::Record<U>) {
      return read_record(r, *h, out);
    } else if constexpr (is_map<U>::value) {
      return read_map(r, *h, out);
    } else if constexpr (is_vector<U>::value) {
      return read_vector(r, *h, out);
    } else if constexpr (is_std_array<U>::value) {
      return read_array(r, *h, out);
    } else {
      static_assert(sizeof(U) == 0, "msgpack: no MessagePack form for this type (add json_fields() or msgpack hooks)");
      return {};
    }
  }
}

}  // namespace detail

template <typename T>
void Writer::value(const T& v) {
  detail::write(*this, v);
}

template <typename T>
base::Result<void> Reader::value(T& out) {
  return detail::read(*this, out);
}

// The MessagePack bytes of `v`.
template <typename T>
base::Result<base::Bytes> encode(const T& v) {
  Writer w;
  w.value(v);
  return std::move(w).finish();
}

// Fills `out` from the first value of `in`.
template <typename T>
base::Result<void> decode(std::span<const std::uint8_t> in, T& out) {
  Reader r(in);
  return r.value(out);
}

}  // namespace vmcontrol::wire
