// The MessagePack codec: golden bytes checked against an independent encoder (node's
// @msgpack/msgpack) where both must agree, the signed-integer forms against their fixed bytes,
// node's decoder reading everything we write, and a table of hostile or malformed input.
#include "vmcontrol/wire/msgpack.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "vmcontrol/node_peer.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol {
namespace {

using testing::hex;
using testing::node_peer;
using testing::unhex;

struct Everything {
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
  std::string text;
  base::Bytes bin;
  std::optional<std::int32_t> maybe;
  std::vector<std::int32_t> list;
  std::map<std::string, std::string> dict;
  base::Time when;
  ByteString bs;
  wire::Any any;
  std::string skipped;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("i8", &Everything::i8),       field("i16", &Everything::i16),
                        field("i32", &Everything::i32),     field("i64", &Everything::i64),
                        field("u8", &Everything::u8),       field("u64", &Everything::u64),
                        field("f32", &Everything::f32),     field("f64", &Everything::f64),
                        field("flag", &Everything::flag),   field("text", &Everything::text),
                        field("bin", &Everything::bin),     field("maybe", &Everything::maybe),
                        field("list", &Everything::list),   field("dict", &Everything::dict),
                        field("when", &Everything::when),   field("bs", &Everything::bs),
                        field("any", &Everything::any),     field("skipped", &Everything::skipped, base::json::omit_empty)};
  }
};

struct Signed {
  std::int64_t n = 0;
  static constexpr auto json_fields() { return base::Fields{base::json::field("n", &Signed::n)}; }
};
// A record that holds itself, for key paths of any depth.
struct Nested {
  std::uint8_t v = 0;
  std::unique_ptr<Nested> n;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("v", &Nested::v), base::json::field("n", &Nested::n)};
  }
};
struct Unsigned {
  std::uint64_t n = 0;
  static constexpr auto json_fields() { return base::Fields{base::json::field("n", &Unsigned::n)}; }
};

std::string enc(const auto& v) {
  auto b = wire::encode(v);
  EXPECT_TRUE(b) << b.error().text();
  return b ? hex(*b) : "";
}

// Only its presence is written ("Conn": {}); the pointer is never followed.
std::shared_ptr<Connection> some_connection() {
  static char anchor;
  return std::shared_ptr<Connection>(std::shared_ptr<void>(), reinterpret_cast<Connection*>(&anchor));
}

TEST(Msgpack, GoldenBytesAgreeWithNode) {
  Reply ok;
  ok.request_id = 5;
  ok.payload = {0x01, 0x02};
  ok.conn.conn = some_connection();
  Reply failed;
  failed.request_id = 300;
  failed.payload = {0xc0};
  failed.is_error = true;

  struct Case {
    std::string name;
    std::string ours;
    std::string node_json;  // what node encodes to the same bytes
  };
  const std::string a32(32, 'a');
  const std::vector<Case> cases = {
      {"close chunk", enc(StreamChunk{7, std::nullopt, StreamClosedTag}), R"({"i":7,"c":null,"s":4})"},
      {"success reply", enc(ok), R"({"rid":5,"payload":{"$bin":"0102"},"isError":false,"Conn":{}})"},
      {"error reply", enc(failed), R"({"rid":300,"payload":{"$bin":"c0"},"isError":true,"Conn":null})"},
      {"byte string", enc(ByteString{{0x01, 0x02}}), R"({"$ext":[1,"0102"]})"},
      {"str8", enc(a32), "\"" + a32 + "\""},
      {"bin", enc(base::Bytes(300, 0xab)), R"({"$bin":")" + hex(base::Bytes(300, 0xab)) + "\"}"},
      {"time 32", enc(base::Time::from_unix(1)), R"({"$time":[1,0]})"},
      {"time 64", enc(base::Time::from_unix(1, 5)), R"({"$time":[1,5]})"},
      {"time 96", enc(base::Time::from_unix(-1)), R"({"$time":[-1,0]})"},
      {"time 96 late", enc(base::Time::from_unix(17179869184, 1)), R"({"$time":[17179869184,1]})"},
      {"negative", enc(Signed{-33}), R"({"n":-33})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ours, node_peer("encode", c.node_json));
  }
  EXPECT_EQ(cases[0].ours, "83a16907a163c0a17304");
  EXPECT_EQ(cases[3].ours, "d5010102");
  EXPECT_EQ(cases[4].ours.substr(0, 4), "d920");
  EXPECT_EQ(cases[6].ours, "d6ff00000001");
  EXPECT_EQ(enc(base::Time()), "c0");
}

TEST(Msgpack, SignedFieldsUseIntForms) {
  // Node writes positive numbers in uint forms, so these are the fixed bytes of the protocol.
  struct Case {
    std::int64_t n;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{
           {0, "81a16e00"},
           {127, "81a16e7f"},
           {128, "81a16ed10080"},
           {200, "81a16ed100c8"},
           {100000, "81a16ed2000186a0"},
           {-1, "81a16eff"},
           {-32, "81a16ee0"},
           {-33, "81a16ed0df"},
           {std::numeric_limits<std::int64_t>::min(), "81a16ed38000000000000000"},
       }) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(enc(Signed{c.n}), c.bytes);
    const std::string n = c.n < -(std::int64_t{1} << 53) ? R"({"$big":")" + std::to_string(c.n) + "\"}" : std::to_string(c.n);
    EXPECT_EQ(node_peer("decode", c.bytes), R"({"n":)" + n + "}");
    Signed back;
    ASSERT_TRUE(wire::decode(unhex(c.bytes), back));
    EXPECT_EQ(back.n, c.n);
  }
  EXPECT_EQ(enc(Unsigned{200}), "81a16eccc8");
  EXPECT_EQ(enc(Unsigned{200}), node_peer("encode", R"({"n":200})"));
}

TEST(Msgpack, NodeReadsEverythingWeWrite) {
  Everything e;
  e.i8 = -5;
  e.i16 = 1000;
  e.i32 = 200;
  e.i64 = -100000;
  e.u8 = 255;
  e.u64 = 1ull << 40;
  e.f32 = 1.5f;
  e.f64 = 0.25;
  e.flag = true;
  e.text = "h\xc3\xa9";
  e.bin = {0, 1};
  e.maybe = 3;
  e.list = {1, -1};
  e.dict = {{"k", "v"}};
  e.when = base::Time::from_unix(1714550400, 500);
  e.bs.data = {9};
  e.any = wire::AnyMap{{"x", wire::AnyArray{true, nullptr, std::int64_t{-2}}}};
  auto bytes = wire::encode(e);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(node_peer("decode", hex(*bytes)),
            R"({"i8":-5,"i16":1000,"i32":200,"i64":-100000,"u8":255,"u64":{"$big":"1099511627776"},"f32":1.5,"f64":0.25,)"
            R"("flag":true,"text":"hé","bin":{"$bin":"0001"},"maybe":3,"list":[1,-1],"dict":{"k":"v"},)"
            R"("when":{"$time":[1714550400,500]},"bs":{"$ext":[1,"09"]},"any":{"x":[true,null,-2]}})");
  Everything back;
  ASSERT_TRUE(wire::decode(*bytes, back));
  EXPECT_EQ(*wire::encode(back), *bytes);

  // Empty containers are containers, absent values nil; omit_empty drops the key.
  EXPECT_EQ(node_peer("decode", enc(Everything{})),
            R"({"i8":0,"i16":0,"i32":0,"i64":0,"u8":0,"u64":0,"f32":0,"f64":0,"flag":false,"text":"",)"
            R"("bin":{"$bin":""},"maybe":null,"list":[],"dict":{},"when":null,"bs":{"$ext":[1,""]},"any":null})");
}

TEST(Msgpack, ReadsNodeBytes) {
  Everything e;
  const std::string bytes = node_peer(
      "encode", R"({"i32":-7,"u64":{"$big":"18446744073709551615"},"text":{"$bin":"6869"},"bin":"yo",)"
                R"("when":{"$time":[-62135596800,0]},"extra":{"deep":[[{"a":1}]]},"any":{"$ext":[1,"0102"]}})");
  ASSERT_TRUE(wire::decode(unhex(bytes), e)) << bytes;
  EXPECT_EQ(e.i32, -7);
  EXPECT_EQ(e.u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.text, "hi");  // bin taken for a text
  EXPECT_EQ(e.bin, base::to_bytes("yo"));  // str taken for bytes
  EXPECT_TRUE(e.when.is_zero());
  EXPECT_EQ(*extract_bytes(e.any), (base::Bytes{1, 2}));
}

TEST(Msgpack, MalformedInputFailsClearly) {
  struct Case {
    std::string name;
    std::string hex;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing", "", "EOF"},
           {"wrong type", "81a169a178", R"(msgpack: cannot decode str into field "i" of type uint32)"},
           {"overflow u8", "81a173cd012c", R"(msgpack: value 300 overflows field "s" of type uint8)"},
           {"negative into unsigned", "81a169ff", R"(msgpack: value -1 overflows field "i" of type uint32)"},
           {"u32 overflow", "81a169cf0000000100000000", R"(msgpack: value 4294967296 overflows field "i" of type uint32)"},
           {"array for record", "9101", "msgpack: cannot decode array into a value of type map"},
           {"bool for bytes", "81a163c3", R"(msgpack: cannot decode bool into field "c" of type bytes)"},
           {"int key", "810102", "msgpack: cannot decode positive integer into a value of type string key"},
           {"huge bin", "81a163c6ffffffff", "unexpected EOF"},
           {"huge array", "81a17adfffffffff", "unexpected EOF"},
           {"cut str", "81a1", "unexpected EOF"},
           {"reserved byte", "81a169c1", "msgpack: invalid byte 0xc1 at offset 3"},
       }) {
    SCOPED_TRACE(c.name);
    StreamChunk chunk;
    auto r = wire::decode(unhex(c.hex), chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Msgpack, AnErrorNamesTheWholeKeyPathAtAnyDepth) {
  // The reader keeps the first keys of a path in place and the deeper ones beyond them.
  for (int depth : {0, 1, 7, 8, 9, 20}) {
    SCOPED_TRACE(depth);
    std::string hex, path;
    for (int i = 0; i < depth; ++i) {
      hex += "81a16e";  // {"n": ...}
      path += "n.";
    }
    hex += "81a176cd012c";  // {"v": 300}
    Nested out;
    auto r = wire::decode(unhex(hex), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "msgpack: value 300 overflows field \"" + path + "v\" of type uint8");
    // The same depth one value on still reads whole.
    hex.replace(hex.size() - 6, 6, "cd00c8");
    ASSERT_TRUE(wire::decode(unhex(hex), out));
    const Nested* at = &out;
    for (int i = 0; i < depth; ++i) at = at->n.get();
    EXPECT_EQ(at->v, 200);
  }
}

TEST(Msgpack, KeysAndNil) {
  // Unknown keys are skipped whatever they hold, missing keys keep their values, trailing
  // bytes are ignored, and nil gives zero values.
  StreamChunk chunk;
  chunk.status = 9;
  ASSERT_TRUE(wire::decode(unhex(node_peer("encode", R"({"I":1,"zz":[1,{"a":[{"$bin":"00"}]}],"i":7})") + "ffff"), chunk));
  EXPECT_EQ(chunk.stream_id, 7u);
  EXPECT_EQ(chunk.status, 9);
  EXPECT_FALSE(chunk.content.has_value());
  ASSERT_TRUE(wire::decode(unhex("c0"), chunk));
  EXPECT_EQ(chunk.stream_id, 0u);
  EXPECT_EQ(chunk.status, 0);
  Everything e;
  e.text = "x";
  e.list = {1};
  e.maybe = 1;
  ASSERT_TRUE(wire::decode(unhex("83a474657874c0a46c697374c0a56d61796265c0"), e));
  EXPECT_EQ(e.text, "");
  EXPECT_TRUE(e.list.empty());
  EXPECT_FALSE(e.maybe);
}

TEST(Msgpack, NestingIsBounded) {
  auto nested = [](int levels) {
    base::Bytes b(static_cast<std::size_t>(levels), 0x91);
    b.push_back(0x90);
    return b;
  };
  wire::Any any;
  ASSERT_TRUE(wire::decode(nested(999), any));
  auto deep = wire::decode(nested(1000), any);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "msgpack: nesting deeper than 1000 levels at offset 1001");
  // Skipping an unknown key is bounded the same way, without recursion.
  base::Bytes rec = unhex("81a17a");
  const base::Bytes n = nested(100000);
  rec.insert(rec.end(), n.begin(), n.end());
  StreamChunk chunk;
  auto skipped = wire::decode(rec, chunk);
  ASSERT_FALSE(skipped);
  EXPECT_NE(skipped.error().text().find("nesting deeper than 1000 levels"), std::string::npos);
}

TEST(Msgpack, SkippingCountsDepthNotContainers) {
  // 999 sibling maps, and beside them arrays nested as deep as the record leaves room for,
  // under an unknown key: the value reads as an Any there, and the key is skipped.
  base::Bytes value = {0xdc, 0x03, 0xe8};  // an array of 1000
  for (int i = 0; i < 999; ++i) value.push_back(0x80);
  base::Bytes deep(997, 0x91);
  deep.push_back(0x80);
  value.insert(value.end(), deep.begin(), deep.end());
  struct Holder {
    wire::Any z;
    static constexpr auto json_fields() { return base::Fields{base::json::field("z", &Holder::z)}; }
  } holder;
  base::Bytes as_any = unhex("81a17a");
  as_any.insert(as_any.end(), value.begin(), value.end());
  ASSERT_TRUE(wire::decode(as_any, holder));
  base::Bytes rec = unhex("82a17a");  // {"z": value, "i": 7}
  rec.insert(rec.end(), value.begin(), value.end());
  rec.insert(rec.end(), {0xa1, 'i', 0x07});
  StreamChunk chunk;
  auto read = wire::decode(rec, chunk);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(chunk.stream_id, 7u);
}

// A field of /proc/self/status in kB.
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// How far the resident size of a child process that runs `fn` rose above its size at the start,
// in kB, and whether `fn` returned true there. A forked child's resident size starts with every
// page the parent had resident (all the earlier tests of this process left behind), so the
// figure is the child's peak less its size before `fn`, not the peak itself.
std::pair<long, bool> peak_kb_of(const std::function<bool()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, false};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again at the present size
    const long before = status_kb("VmRSS");
    const bool ok = fn();
    const long grown = status_kb("VmHWM") - before;
    (void)!::write(fds[1], &grown, sizeof grown);
    std::_Exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  long grown = -1;
  if (::read(fds[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {grown, ok && grown >= 0};
}

TEST(Msgpack, UntypedValuesCostAtMostAFixedMultipleOfTheirBytes) {
  // 16 MiB of arrays of 15 empty arrays: each byte an Any of its own, some 80 times its size.
  constexpr std::size_t kGroups = std::size_t{1} << 20;
  base::Bytes payload = {0xdd, 0x00, 0x10, 0x00, 0x00};
  payload.reserve(5 + kGroups * 16);
  for (std::size_t i = 0; i < kGroups; ++i) {
    payload.push_back(0x9f);
    payload.insert(payload.end(), 15, 0x90);
  }
  const long input_kb = static_cast<long>(payload.size() / 1024);
  auto [peak, refused] = peak_kb_of([&] {
    wire::Any any;
    auto r = wire::decode(payload, any);
    return !r && r.error().text().find("takes far more memory than its") != std::string::npos;
  });
  EXPECT_TRUE(refused);
  // The budget is 16 MiB and 2 bytes per input byte; the rest is the allocator's share.
  EXPECT_LT(peak, input_kb * 8) << "peak " << peak << " kB for " << input_kb << " kB of input";

  // Within the budget: bytes, texts and ordinary records read as before.
  wire::Any any;
  base::Bytes big = {0xc6, 0x00, 0x40, 0x00, 0x00};
  big.resize(big.size() + (4 << 20), 0x61);
  ASSERT_TRUE(wire::decode(big, any));
  EXPECT_EQ(any.as_bytes().size(), std::size_t{4} << 20);
  base::Bytes many = {0xdc, 0x27, 0x10};  // 10000 small maps
  for (int i = 0; i < 10000; ++i) many.insert(many.end(), {0x81, 0xa1, 'k', 0x01});
  ASSERT_TRUE(wire::decode(many, any));
  EXPECT_EQ(any.as_array().size(), 10000u);
}

TEST(Msgpack, EveryCutOfAGoldenRecordFails) {
  Request req;
  req.id = 70000;
  req.type.namespace_ = "fs";
  req.type.target = "list_dir";
  req.payload = *wire::encode(Everything{});
  const base::Bytes full = *wire::encode(req);
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    Request r;
    auto res = wire::decode(std::span(full).first(n), r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), n == 0 ? "EOF" : "unexpected EOF");
  }
  Request whole;
  ASSERT_TRUE(wire::decode(full, whole));
  EXPECT_EQ(whole.id, 70000u);
  EXPECT_EQ(whole.type.to_string(), "fs:list_dir");
}

TEST(Msgpack, Timestamps) {
  struct Case {
    std::string hex;
    base::Time want;
  };
  for (const auto& c : std::vector<Case>{
           {"d6ff00000001", base::Time::from_unix(1)},
           {"d7ff0000001400000001", base::Time::from_unix(1, 5)},
           {"c70cff00000000ffffffffffffffff", base::Time::from_unix(-1, 0)},
           {"c0", base::Time()},
       }) {
    SCOPED_TRACE(c.hex);
    base::Time t = base::Time::from_unix(42);
    ASSERT_TRUE(wire::decode(unhex(c.hex), t));
    EXPECT_EQ(t, c.want);
  }
  base::Time t;
  auto bad = wire::decode(unhex("d7ff" + std::string("ffffffff") + "00000001"), t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "msgpack: timestamp nanoseconds 1073741823 out of range at offset 10");
  auto odd = wire::decode(unhex("d5ff0001"), t);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "msgpack: timestamp extension of 2 bytes at offset 4");
}

}  // namespace
}  // namespace vmcontrol
