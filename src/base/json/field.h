// Field lists: the one description of a record that drives the JSON writer and reader (and the
// other record codecs). A record lists its fields in a static member function:
//
//   struct DeploymentInfo {
//     std::string app_version;
//     std::int64_t size = 0;
//     static constexpr auto json_fields() {
//       return base::Fields{base::json::field("appVersion", &DeploymentInfo::app_version, base::json::omit_empty),
//                          base::json::field("size", &DeploymentInfo::size)};
//     }
//   };
//
// Fields are written in the listed order; a member of a base class may be listed too.
#pragma once

#include <string_view>

#include "base/fields.h"

namespace base::json {

struct FieldFlags {
  unsigned bits = 0;
  constexpr FieldFlags operator|(FieldFlags o) const { return FieldFlags{bits | o.bits}; }
  constexpr bool has(FieldFlags f) const { return (bits & f.bits) == f.bits && f.bits != 0; }
};

// Leave the key out when the value is false, 0, "", an absent optional or null pointer, or an
// empty list, map, byte string or Raw. Records and types with their own JSON hooks are always
// written.
inline constexpr FieldFlags omit_empty{1u};

template <typename C, typename M>
struct Field {
  using class_type = C;
  using member_type = M;
  std::string_view key;
  M C::*member;
  FieldFlags flags;
};

template <typename C, typename M>
constexpr Field<C, M> field(std::string_view key, M C::*member, FieldFlags flags = {}) {
  return Field<C, M>{key, member, flags};
}

template <typename T>
concept Record = requires { T::json_fields(); };

}  // namespace base::json
