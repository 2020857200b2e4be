#include "crypto/tls_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace crypto {
namespace {

constexpr std::uint16_t kAes256GcmSha384 = 0x1302;

// A record's length on the wire, from its header.
std::size_t record_length(const std::uint8_t* at) { return kTlsRecordHeader + (std::size_t{at[3]} << 8 | at[4]); }

// Before its records under one key could reach kRecordsPerKey, this end moves to the next key
// with a key update of its own, at the start of the batch that could pass it: the peer follows
// it and opens every record, in order.
TEST(TlsRecords, SealerMovesToTheNextKeyBeforeItsRecordsRunOut) {
  const Bytes secret(48, 0x5a);
  auto sealing = TlsRecordKeys::make(kAes256GcmSha384, secret);
  auto opening = TlsRecordKeys::make(kAes256GcmSha384, secret);
  auto peer_answers = TlsRecordKeys::make(kAes256GcmSha384, Bytes(48, 0x33));
  ASSERT_TRUE(sealing && opening && peer_answers);
  // Ten records short of the point where a batch of kBatchRecords could pass the limit.
  const std::uint64_t start = TlsSealer::kRecordsPerKey - TlsSealer::kBatchRecords - 10;
  sealing->set_records(start);
  opening->set_records(start);
  TlsSealer sealer(std::move(*sealing));
  TlsSealer answers(std::move(*peer_answers));
  TlsOpener opener(std::move(*opening), answers, /*is_client=*/false);

  // Two batches of ten records each.
  const std::size_t records = 10;
  std::vector<std::string> batches;
  std::string all;
  for (int b = 0; b < 2; ++b) {
    std::string data(records * kTlsMaxPlaintext - 100, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((all.size() + i) * 131 + b);
    all += data;
    std::size_t taken = 0;
    auto sealed = sealer.seal_batch(base::to_bytes(data), taken);
    ASSERT_TRUE(sealed) << sealed.error().text();
    ASSERT_EQ(taken, data.size());
    batches.emplace_back(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  }

  // The first batch goes out under the first key; the second starts with the key update, which
  // is the record of a five-byte handshake message.
  auto count_records = [](const std::string& wire) {
    std::vector<std::size_t> lengths;
    for (std::size_t at = 0; at < wire.size(); at += lengths.back()) {
      lengths.push_back(record_length(reinterpret_cast<const std::uint8_t*>(wire.data()) + at));
    }
    return lengths;
  };
  const std::size_t key_update_record = kTlsRecordHeader + 5 + 1 + kTlsTagSize;
  auto first = count_records(batches[0]);
  auto second = count_records(batches[1]);
  ASSERT_EQ(first.size(), records);
  EXPECT_NE(first.front(), key_update_record);
  ASSERT_EQ(second.size(), records + 1);
  EXPECT_EQ(second.front(), key_update_record);

  std::vector<std::uint8_t> ring(1 << 20);
  const std::string wire = batches[0] + batches[1];
  std::memcpy(ring.data(), wire.data(), wire.size());
  std::size_t at = 0, unopened = wire.size();
  std::vector<TlsOpener::Opened> listed;
  auto failed = opener.open_received(ring, at, unopened, listed);
  ASSERT_FALSE(failed) << failed->error.text();
  EXPECT_EQ(unopened, 0u);
  // The key update is listed as a record without content.
  ASSERT_EQ(listed.size(), 2 * records + 1);
  EXPECT_EQ(listed[records].size, 0u);
  std::string got;
  for (const auto& r : listed) got.append(reinterpret_cast<const char*>(ring.data()) + r.at, r.size);
  EXPECT_TRUE(got == all) << "the content differs from what was sealed";
}

}  // namespace
}  // namespace crypto
