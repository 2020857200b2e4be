// Base64 in the standard and URL-safe alphabets, with or without padding.
// Decoding is strict: characters outside the alphabet (line breaks included), wrong or missing
// padding and non-zero unused trailing bits are errors, so every text has at most one decoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

enum class Base64 {
  standard,      // "+/" with "=" padding
  url,           // "-_" with "=" padding
  raw_standard,  // "+/" without padding
  raw_url,       // "-_" without padding
};

std::string base64_encode(std::span<const std::uint8_t> data, Base64 encoding = Base64::standard);
std::string base64_encode(std::string_view data, Base64 encoding = Base64::standard);
// The length of the text base64_encode gives for `size` bytes.
std::size_t base64_encoded_length(std::size_t size, Base64 encoding = Base64::standard);
// Appends the text to `out` without an intermediate copy: for texts of many megabytes that go
// inside a larger one. Reserve beforehand to keep `out` from growing twice.
void base64_encode_append(std::string& out, std::span<const std::uint8_t> data, Base64 encoding = Base64::standard);

// Errors read "illegal base64 data at input byte N".
Result<Bytes> base64_decode(std::string_view text, Base64 encoding = Base64::standard);

}  // namespace base
