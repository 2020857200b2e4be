#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

using base::Base64;

TEST(Base64, EncodeTable) {
  const struct {
    std::string_view in;
    Base64 enc;
    std::string_view want;
  } cases[] = {
      {"", Base64::standard, ""},
      {"f", Base64::standard, "Zg=="},
      {"fo", Base64::standard, "Zm8="},
      {"foo", Base64::standard, "Zm9v"},
      {"foob", Base64::raw_standard, "Zm9vYg"},
      {"\xfb\xff", Base64::standard, "+/8="},
      {"\xfb\xff", Base64::url, "-_8="},
      {"\xfb\xff", Base64::raw_url, "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(c.in, c.enc), c.want);
    auto back = base::base64_decode(c.want, c.enc);
    ASSERT_TRUE(back) << c.want << ": " << back.error().text();
    EXPECT_EQ(base::to_string(*back), c.in);
  }
}

TEST(Base64, RoundTripAllLengths) {
  base::Bytes data;
  for (int n = 0; n < 70; ++n) {
    for (Base64 e : {Base64::standard, Base64::url, Base64::raw_standard, Base64::raw_url}) {
      auto back = base::base64_decode(base::base64_encode(data, e), e);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
    }
    data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
  }
}

TEST(Base64, StrictDecoding) {
  const struct {
    std::string_view in;
    Base64 enc;
    std::string_view err;
  } cases[] = {
      {"Zg=", Base64::standard, "illegal base64 data at input byte 0"},     // short padding
      {"Zg", Base64::standard, "illegal base64 data at input byte 0"},      // padding missing
      {"Zh==", Base64::standard, "illegal base64 data at input byte 1"},    // non-zero trailing bits
      {"Zm9=", Base64::standard, "illegal base64 data at input byte 2"},    // non-zero trailing bits
      {"Z===", Base64::standard, "illegal base64 data at input byte 1"},    // three pads
      {"Zg==Zg==", Base64::standard, "illegal base64 data at input byte 4"},
      {"-_8=", Base64::standard, "illegal base64 data at input byte 0"},    // wrong alphabet
      {"+/8=", Base64::url, "illegal base64 data at input byte 0"},
      {"Zm9v\nYg==", Base64::standard, "illegal base64 data at input byte 4"},
      {"Zm8=", Base64::raw_standard, "illegal base64 data at input byte 3"},  // padding not allowed
      {"Zm9vY", Base64::raw_standard, "illegal base64 data at input byte 5"},
      {"Zm9v=", Base64::standard, "illegal base64 data at input byte 4"},  // impossible length
  };
  for (const auto& c : cases) {
    auto r = base::base64_decode(c.in, c.enc);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.err) << c.in;
  }
}

}  // namespace
