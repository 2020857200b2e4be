// A set of TCP ports (1..65535) as a bit set, with the text forms configuration uses: a port
// number, a text holding a port ("22") or an inclusive range ("8000-8010"), or an array of
// these, read from JSON or from a decoded TOML value; written as a TOML array ("[22,443]").
//
// A PortSet has no lock: its holder serialises access. Copies are independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::json {
class Value;
}

namespace tunnels {

inline constexpr int MinPort = 1;
inline constexpr int MaxPort = 65535;

// "port must be within range [1, 65535]", code "port-out-of-range".
base::Error ErrPortOutOfRange();

// A value as a TOML decoder hands it over: an integer, a float, a text or an array of these.
struct TomlValue {
  std::variant<std::int64_t, double, std::string, std::vector<TomlValue>> value;
};

class PortSet {
 public:
  PortSet() = default;

  // Adds `port` when it lies in 1..65535; otherwise fails with "invalid port (<port>)" around
  // ErrPortOutOfRange and adds nothing.
  base::Result<void> checked_set(int port);
  base::Result<void> checked_set64(std::int64_t port);
  // Adds `port` when it lies in 1..65535; silently ignores anything else.
  void set(int port);
  // Both bounds are clamped to the port range first; nothing is added when max < min.
  void set_range_inclusive(int min, int max);
  // min..max_excl-1, min clamped to 1..65535 and max_excl to 1..65536.
  void set_range_half_open(int min, int max_excl);
  void set_all();

  // Removing never fails; values outside the port range are never members.
  void clear(int port);
  void clear_range_inclusive(int min, int max);
  void clear_range_half_open(int min, int max_excl);
  void clear_all();

  PortSet clone() const { return *this; }
  bool get(int port) const;

  void intersect(const PortSet& other);
  void union_with(const PortSet& other);
  void difference(const PortSet& other);

  // The number of members.
  int cardinality() const;
  // The highest member plus one; 0 for the empty set.
  int len() const;
  // The smallest member greater than `port` (any member for a negative port), or -1.
  int next(int port) const;
  std::vector<std::uint16_t> as_slice_u16() const;
  // One character per number from 0 to the highest member: "1" for members, "0" otherwise.
  std::string to_string() const;

  // Adds the ports that the JSON text names; a parse failure adds nothing. A failure part way
  // through an array keeps the elements before it.
  base::Result<void> unmarshal_json(std::string_view text);
  // The same over a value already parsed (numbers keep their text): the JSON reader's hook.
  base::Result<void> json_read(const base::json::Value& value);
  base::Result<void> unmarshal_toml(const TomlValue& value);
  // The members in ascending order as a TOML array: "[22,443]", "[]".
  std::string marshal_toml() const;

  bool operator==(const PortSet&) const = default;

 private:
  void set_bit(int i);
  void clear_bit(int i);
  void trim();

  std::vector<std::uint64_t> b_;  // bit i of word i/64 set: port i is a member; no trailing 0 words
};

}  // namespace tunnels
