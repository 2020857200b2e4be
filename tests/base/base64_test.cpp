/*
 * Checks the base64 encoder and decoder in four variants: standard or URL alphabet, with or
 * without padding. Fixed tables pin down known texts and exact decoding errors, while round trips
 * and the openssl command cover many more lengths. The append and length functions are compared
 * with base64_encode itself, so they rest on the tests that check that one directly.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/process.h"

namespace {

using base::Base64;

TEST(Base64, EncodeTable) {
  // The bytes fb ff show the alphabets apart: their bits split into 111110, 111111 and 1111 filled
  // up with 00, which are 62, 63 and 60. The first two are "+/" or "-_" depending on the variant,
  // and 60 is "8" in both.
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
  // The data grows at the end of the loop body, so the first pass covers empty input and the last
  // one 69 bytes.
  for (int n = 0; n < 70; ++n) {
    for (Base64 e : {Base64::standard, Base64::url, Base64::raw_standard, Base64::raw_url}) {
      auto back = base::base64_decode(base::base64_encode(data, e), e);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
    }
    // The cast keeps the low eight bits: n = 2 gives 274, stored as 18.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
  }
}

// The `openssl` command as an independent encoder, over lengths around the block sizes the
// encoder works in; the other alphabets and the unpadded forms follow from its text.
TEST(Base64, MatchesOpensslCommand) {
  // The process id keeps test processes running at the same time from writing to one another's
  // file.
  const auto file = std::filesystem::temp_directory_path() / ("varnic-base64-test-" + std::to_string(::getpid()));
  base::Bytes data(70000);
  // A xorshift generator with a fixed seed gives the same bytes on every run, so a failure can be
  // repeated. The seed must not be zero, since shifts and xors would then yield nothing but zeros.
  std::uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  // The lengths cover every remainder by three, hence no, one or two padding characters, for small
  // and large inputs alike: 69999 divides evenly and 70000 leaves one byte over.
  for (std::size_t n : {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 64, 65, 66, 69999, 70000}) {
    const std::span<const std::uint8_t> in(data.data(), n);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // openssl opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(in.data()), n);
    base::RunOptions opts;
    opts.capture_stdout = true;
    // -A makes openssl write one line; without it the text would be broken up by newlines that the
    // encoder does not produce.
    auto run = base::run({"openssl", "base64", "-A", "-in", file.string()}, opts);
    ASSERT_TRUE(run) << run.error().text();
    ASSERT_TRUE(run->exit && run->exit->success());
    std::string want = run->stdout_text;
    while (!want.empty() && want.back() == '\n') want.pop_back();
    // The shortest input has six bytes, so empty output can only mean that the command delivered
    // nothing to compare with.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(base::base64_encode(in, Base64::standard), want) << n;
    std::string url = want;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    EXPECT_EQ(base::base64_encode(in, Base64::url), url) << n;
    // Without padding, find gives npos and substr returns the whole text.
    const auto unpadded = [](std::string s) { return s.substr(0, s.find('=')); };
    EXPECT_EQ(base::base64_encode(in, Base64::raw_standard), unpadded(want)) << n;
    EXPECT_EQ(base::base64_encode(in, Base64::raw_url), unpadded(url)) << n;
  }
  std::filesystem::remove(file);
}

TEST(Base64, AppendKeepsWhatIsThereAndGivesTheStatedLength) {
  for (Base64 e : {Base64::standard, Base64::url, Base64::raw_standard, Base64::raw_url}) {
    base::Bytes data;
    for (int n = 0; n < 40; ++n) {
      // The string starts non-empty so that an append which cleared or overwrote it would show.
      std::string out = "{\"payload\":\"";
      base::base64_encode_append(out, data, e);
      EXPECT_EQ(out, "{\"payload\":\"" + base::base64_encode(data, e));
      // The stated length depends on the variant: one byte takes four characters with padding and
      // two without.
      EXPECT_EQ(base::base64_encoded_length(data.size(), e), base::base64_encode(data, e).size());
      data.push_back(static_cast<std::uint8_t>(n * 91 + 3));
    }
  }
}

TEST(Base64, StrictDecoding) {
  const struct {
    std::string_view in;
    Base64 enc;
    // The offset in the text is part of what is checked. For "Zg==Zg==" it is 4, the first
    // character after the completed padding; for the unpadded "Zm9vY" it is 5, the length of the
    // input, as the last group ends too early.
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
