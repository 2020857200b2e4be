/*
 * Does the type-independent work behind the read templates: range-checked numbers, base64 bytes,
 * raw text, integer map keys and the pairing of object keys with record fields. The templates
 * choose a function by the target type and pass its width in bits. Each value reader checks the
 * kind first, then the content, and stores into `out` last, so a failed read leaves the target as
 * it was. Error texts take their location from the key path in ReadState.
 */
#include "base/json/reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/base64.h"

namespace base::json::detail {

namespace {

// The path {"a", "b"} reads as field "a.b"; an empty path means the top-level value, which has no
// key to name.
std::string where(const ReadState& st) {
  if (st.path.empty()) return "value";
  std::string p;
  for (std::string_view k : st.path) {
    if (!p.empty()) p += '.';
    p += k;
  }
  return "field \"" + p + "\"";
}

std::string integer_name(bool is_signed, int bits) {
  std::string n = is_signed ? "" : "unsigned ";
  if (bits != 64) n += std::to_string(bits) + "-bit ";
  return n + "integer";
}

std::string literal_of(const Value& v) {
  const Value::Number& n = v.as_number();
  // A number made from a double has no literal, so its shortest form is printed; 64 bytes hold
  // that for any double.
  if (!n.text.empty()) return n.text;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, n.value);
  return std::string(buf, r.ptr);
}

Error range_error(const Value& v, std::string_view expected, const ReadState& st) {
  return Error("json: cannot unmarshal number " + literal_of(v) + " into " + where(st) + " of type " +
               std::string(expected));
}

bool ascii_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Error type_error(const Value& got, std::string_view expected, const ReadState& st) {
  return Error("json: cannot unmarshal " + std::string(got.kind_name()) + " into " + where(st) + " of type " +
               std::string(expected));
}

Result<void> read_signed(const Value& v, std::int64_t& out, int bits, const ReadState& st) {
  const std::string name = integer_name(true, bits);
  if (!v.is_number()) return std::unexpected(type_error(v, name, st));
  const auto i = v.as_int64();
  if (!i) return std::unexpected(range_error(v, name, st));
  if (bits < 64) {
    // For 8 bits hi is 127 and the lower bound -128. At 64 bits as_int64 has already checked the
    // range, and this formula would overflow.
    const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
    if (*i > hi || *i < -hi - 1) return std::unexpected(range_error(v, name, st));
  }
  out = *i;
  return {};
}

Result<void> read_unsigned(const Value& v, std::uint64_t& out, int bits, const ReadState& st) {
  const std::string name = integer_name(false, bits);
  if (!v.is_number()) return std::unexpected(type_error(v, name, st));
  const auto u = v.as_uint64();
  if (!u) return std::unexpected(range_error(v, name, st));
  // For 8 bits the limit is 255, so 300 is refused. The width test must come first, as shifting a
  // 64-bit value by 64 is undefined.
  if (bits < 64 && *u > (std::uint64_t{1} << bits) - 1) return std::unexpected(range_error(v, name, st));
  out = *u;
  return {};
}

Result<void> read_float(const Value& v, double& out, int bits, const ReadState& st) {
  const std::string_view name = bits == 32 ? "32-bit number" : "number";
  if (!v.is_number()) return std::unexpected(type_error(v, name, st));
  const double d = v.as_double();
  // The float range is checked while the number is still a double, because the caller then narrows
  // it.
  if (!std::isfinite(d) || (bits == 32 && std::fabs(d) > std::numeric_limits<float>::max())) {
    return std::unexpected(range_error(v, name, st));
  }
  out = d;
  return {};
}

Result<void> read_bytes(const Value& v, Bytes& out, const ReadState& st) {
  if (!v.is_string()) return std::unexpected(type_error(v, "base64 string", st));
  auto b = base64_decode(v.as_string(), Base64::standard);
  if (!b) return std::unexpected(Error("json: cannot read base64 into " + where(st) + ": " + b.error().text()));
  out = std::move(*b);
  return {};
}

Result<void> read_raw(const Value& v, Raw& out) {
  EncodeOptions o;
  o.escape_html = false;
  Writer w(o);
  w.json_value(v);
  auto text = std::move(w).finish();
  if (!text) return std::unexpected(text.error());
  out.text = std::move(*text);
  return {};
}

Result<std::int64_t> read_integer_key(std::string_view key, bool is_signed, int bits, const ReadState& st) {
  // The key goes through the number readers as a literal, so it meets the same range rules as a
  // value: "300" is refused for an 8-bit unsigned key.
  const Value v = Value::number_literal(std::string(key), 0);
  if (is_signed) {
    std::int64_t i = 0;
    auto r = read_signed(v, i, bits, st);
    if (!r) return std::unexpected(r.error());
    return i;
  }
  std::uint64_t u = 0;
  auto r = read_unsigned(v, u, bits, st);
  if (!r) return std::unexpected(r.error());
  // Keys above the signed maximum wrap to negative here, and the caller's cast to the key type
  // restores them: 18446744073709551615 travels as -1.
  return static_cast<std::int64_t>(u);
}

void match_fields(const Object& obj, std::span<const std::string_view> names, bool case_insensitive,
                  std::span<const Value*> out) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = obj.find(names[i]);
    out[i] = it == obj.end() ? nullptr : &it->second;
  }
  if (!case_insensitive) return;
  // Second pass, for keys that differ in case. Keys come in sorted byte order and a filled slot is
  // kept, so with the field "name" and the keys "NAME" and "Name", "NAME" wins.
  for (const auto& [key, value] : obj) {
    bool exact = false;
    for (std::string_view n : names) exact = exact || n == key;
    if (exact) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (ascii_fold_equal(key, names[i])) {
        if (out[i] == nullptr) out[i] = &value;
        // Stops even when the slot was already taken, so the key is not offered to a later field.
        break;
      }
    }
  }
}

}  // namespace base::json::detail
