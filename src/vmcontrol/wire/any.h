// A MessagePack value of any kind, for record fields the peer may fill with any value (the
// `data` of a VMError, parameters that hold either bytes or a ByteString). Map keys are texts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"

namespace vmcontrol::wire {

class Any;
using AnyArray = std::vector<Any>;
using AnyMap = std::map<std::string, Any, std::less<>>;

// An extension value of a type the codec does not know.
struct Ext {
  std::int8_t type = 0;
  base::Bytes data;
  bool operator==(const Ext&) const = default;
};

class Any {
 public:
  enum class Kind { nil, boolean, int64, uint64, float64, str, bin, array, map, ext, time };

  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool b) : v_(b) {}
  Any(std::int64_t i) : v_(i) {}
  Any(int i) : v_(std::int64_t{i}) {}
  Any(std::uint64_t u) : v_(u) {}
  Any(double d) : v_(d) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(base::Bytes b) : v_(std::move(b)) {}
  Any(AnyArray a) : v_(std::move(a)) {}
  Any(AnyMap m) : v_(std::move(m)) {}
  Any(Ext e) : v_(std::move(e)) {}
  Any(base::Time t) : v_(t) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_nil() const { return kind() == Kind::nil; }

  // These require the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint64() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const base::Bytes& as_bytes() const { return std::get<base::Bytes>(v_); }
  const AnyArray& as_array() const { return std::get<AnyArray>(v_); }
  const AnyMap& as_map() const { return std::get<AnyMap>(v_); }
  const Ext& as_ext() const { return std::get<Ext>(v_); }
  const base::Time& as_time() const { return std::get<base::Time>(v_); }

  // The name of the value's type in error texts ("string", "[]byte", "map[string]any").
  std::string_view type_name() const;

  // A live object that travels beside the value (the account, with its client, behind a
  // mounted drive's metadata): copies share it, it is never encoded and it takes no part in
  // comparisons, so the same value read back from a store carries none.
  template <typename T>
  Any& attach(std::shared_ptr<T> live) {
    live_type_ = live ? &typeid(T) : nullptr;
    live_ = std::move(live);
    return *this;
  }
  // The attached object when it is a T, else null.
  template <typename T>
  std::shared_ptr<T> attached() const {
    if (live_type_ == nullptr || *live_type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(live_);
  }

  bool operator==(const Any& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, base::Bytes, AnyArray, AnyMap,
               Ext, base::Time>
      v_;
  std::shared_ptr<void> live_;
  const std::type_info* live_type_ = nullptr;
};

}  // namespace vmcontrol::wire
