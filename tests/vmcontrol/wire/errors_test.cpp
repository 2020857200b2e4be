// Coded errors, the makers' texts and the VMError chains peers receive.
#include "vmcontrol/wire/errors.h"

#include <gtest/gtest.h>

#include "vmcontrol/node_peer.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol {
namespace {

// Pins down how errors are built, worded and turned into the records a peer receives, and how
// requests and replies behave when their contents are bad. The maker functions give an error a
// code and a text; to_vm_error then unrolls it into a linked chain of VMError records, and
// extract_payload goes the other way, turning a failed reply's record back into an error. Codes
// and texts are compared literally because they form part of what peers see, so a change of
// wording fails here. The helper below parses a "namespace:target" text for the tests that need a
// request type.
NamespacedType type_of(std::string_view text) {
  NamespacedType t;
  // EXPECT rather than ASSERT, since GoogleTest's fatal checks need a function that returns void.
  // A bad text is reported and the test goes on.
  EXPECT_TRUE(t.unmarshal_text(text));
  return t;
}

TEST(CodedError, TextsAndCodes) {
  EXPECT_EQ(coded_error("x", "y").text(), "[x]: y");
  EXPECT_EQ(error_code(coded_error("x", "y")), "x");
  EXPECT_EQ(error_code(nullptr), "unknown");
  EXPECT_EQ(error_code(base::Error("plain")), "unknown");
  // Only the error itself is asked.
  EXPECT_EQ(error_code(base::Error::wrap(coded_error("x", "y"), "ctx")), "unknown");
  // Unlike error_code, has_code looks through the wrapping and finds the inner code.
  EXPECT_TRUE(base::has_code(base::Error::wrap(coded_error("x", "y"), "ctx"), "x"));
  EXPECT_EQ(with_code(base::Error("inner"), "c").text(), "[c]: inner");
  // with_code keeps the error it was given as the cause, so the original text can be had without
  // the code in front.
  EXPECT_EQ(cause_opt(with_code(base::Error("inner"), "c"))->text(), "inner");
  EXPECT_EQ(cause_opt(base::Error("plain")), nullptr);
  auto rec = std::make_shared<const VMError>(VMError{"x", "y", nullptr, {}});
  // An error made from a peer's record reads "[x] y", without the colon that coded_error puts
  // after the bracket.
  EXPECT_EQ(vm_error(rec).text(), "[x] y");
  EXPECT_EQ(error_code(vm_error(rec)), "x");
  EXPECT_EQ(cause_opt(vm_error(rec)), nullptr);
}

TEST(CodedError, MakerMessages) {
  const auto create = type_of("fs:create");
  const auto list = type_of("fs:list_dir");
  struct Case {
    base::Error err;
    std::string code, text;
  };
  // 0x14 is 0x10 plus 0x04, so two permissions are listed, the lower bit first, and the wording
  // turns plural. bad_payload leaves the decoder's "EOF" out of its text, while the stream makers
  // append theirs. service_unavailable names only the namespace, "fs", and not the whole type.
  for (const auto& c : std::vector<Case>{
           {bad_request_type(list), "unhandled-request-type", "[unhandled-request-type]: unhandled request type: fs:list_dir"},
           {bad_payload(list, base::Error("EOF")), "bad-payload", "[bad-payload]: fs:list_dir: invalid payload"},
           {service_unavailable(list), "service-unavailable", "[service-unavailable]: unavailable service: fs"},
           {request_disabled(list), "request-disabled", "[request-disabled]: request fs:list_dir disabled by configuration"},
           {service_start_failed(list, coded_error("db", "down")), "service-failed",
            "[service-failed]: service fs encountered an error while starting: [db]: down"},
           {permission_denied(create, Permission{0x10}), "permission-denied",
            "[permission-denied]: fs:create: missing permission: {PermUploadFiles}"},
           {permission_denied(create, Permission{0x14}), "permission-denied",
            "[permission-denied]: fs:create: missing permissions: {PermFiles,PermUploadFiles}"},
           {insufficient_role(create, RoleManager), "role-insufficient",
            "[role-insufficient]: fs:create: insufficient role, need RoleManager"},
           {panic_on_request(PanicInfo{"boom", "at x"}), "panic-on-request",
            "[panic-on-request]: panicked while processing request with reason boom.\nStack trace: at x"},
           {restricted_action(create), "restricted-action", "[restricted-action]: action is restricted: fs:create"},
           {stream_generic_error(), "stream-gen-err",
            "[stream-gen-err]: error signaled by remote side, no further information given"},
           {stream_bad_error(base::Error("EOF")), "stream-bad-err",
            "[stream-bad-err]: stream signaled error, but had invalid error body: EOF"},
           {stream_decode_error(3, base::Error("EOF")), "stream-decode",
            "[stream-decode]: stream 3: failed to decode message body: EOF"},
           {stream_dne_error(), "stream-dne", "[stream-dne]: Stream closed or does not exist"},
           {duplicate_rid_error(9), "duplicate-rid", "[duplicate-rid]: duplicate request id: 9"},
       }) {
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(c.err.text(), c.text);
  }
  // A start error formatted in stays reachable by its code.
  EXPECT_TRUE(base::has_code(service_start_failed(list, coded_error("db", "down")), "db"));
}

TEST(ToVMError, Chains) {
  // No error gives no record, so a null result means success and not an unknown failure.
  EXPECT_EQ(to_vm_error(nullptr), nullptr);

  // Two records result: the coded error, then its uncoded text as the cause. The "EOF" handed in
  // appears in neither, so a peer does not learn the decoding detail.
  auto bp = to_vm_error(bad_payload(type_of("fs:list_dir"), base::Error("EOF")));
  EXPECT_EQ(bp->code, "bad-payload");
  EXPECT_EQ(bp->message, "[bad-payload]: fs:list_dir: invalid payload");
  EXPECT_TRUE(bp->data.is_nil());
  ASSERT_NE(bp->cause, nullptr);
  EXPECT_EQ(bp->cause->code, "unknown");
  EXPECT_EQ(bp->cause->message, "fs:list_dir: invalid payload");
  EXPECT_EQ(bp->cause->cause, nullptr);
  EXPECT_TRUE(bp->cause->data.is_nil());
  // On the wire: the record with its cause, in key order.
  EXPECT_EQ(testing::node_peer("decode", testing::hex(*wire::encode(*bp))),
            R"({"code":"bad-payload","message":"[bad-payload]: fs:list_dir: invalid payload",)"
            R"("cause":{"code":"unknown","message":"fs:list_dir: invalid payload","cause":null,"data":null},"data":null})");

  // A context wrap: two levels with the same message, then the cause.
  auto wrapped = to_vm_error(base::Error::wrap(coded_error("x", "y"), "ctx"));
  // The chain has four records: the context text twice, both without the inner code, then the one
  // with code "x", then "y", which has no cause.
  EXPECT_EQ(wrapped->message, "ctx: [x]: y");
  ASSERT_NE(wrapped->cause, nullptr);
  EXPECT_EQ(wrapped->cause->message, "ctx: [x]: y");
  EXPECT_EQ(wrapped->cause->code, "unknown");
  ASSERT_NE(wrapped->cause->cause, nullptr);
  EXPECT_EQ(wrapped->cause->cause->code, "x");
  EXPECT_EQ(wrapped->cause->cause->cause->message, "y");
  EXPECT_EQ(wrapped->cause->cause->cause->cause, nullptr);

  // A text formatted around another error ends the chain.
  auto formatted = to_vm_error(wrapf("outer: inner", coded_error("c", "inner")));
  // The coded error passed to wrapf is not sent as a cause, so the peer gets the joined text
  // alone.
  EXPECT_EQ(formatted->cause, nullptr);

  // RunError reports its failure; callers read its outputs.
  base::Error run = run_error(base::Error("exit status 3"), base::to_bytes("x"), {});
  // Standard error was empty, which leaves the text ending in a space after "STDERR:".
  EXPECT_EQ(run.text(), "command failed with message: exit status 3: STDOUT: x STDERR: ");
  EXPECT_EQ(error_code(run), "unknown");
  auto run_rec = to_vm_error(run);
  ASSERT_NE(run_rec->cause, nullptr);
  EXPECT_EQ(run_rec->cause->message, "exit status 3");
  EXPECT_EQ(run_rec->cause->cause, nullptr);
  // The captured output is read from the error itself through run_error_of, as bytes and not cut
  // out of the message.
  ASSERT_NE(run_error_of(run), nullptr);
  EXPECT_EQ(run_error_of(run)->stdout_bytes, base::to_bytes("x"));

  // A record from a peer comes back as that very record, data and all.
  auto peer = std::make_shared<const VMError>(VMError{"p", "m", nullptr, wire::Any(std::int64_t{5})});
  base::Error from_peer = vm_error(peer);
  // This compares shared pointers, so it holds only if the same object is returned; a rebuilt
  // record with equal fields would fail.
  EXPECT_EQ(to_vm_error(from_peer), peer);
  EXPECT_EQ(to_vm_error(from_peer)->data, wire::Any(std::int64_t{5}));
}

TEST(Records, NamespacedTypeTexts) {
  struct Case {
    std::string text, ns, target;
    bool ok;
  };
  // The first colon splits the text, so "a:b:c" gives "a" and "b:c". Either half may be empty;
  // only a missing colon is an error.
  for (const auto& c : std::vector<Case>{
           {"fs:list_dir", "fs", "list_dir", true},
           {"a:b:c", "a", "b:c", true},
           {"fs:", "fs", "", true},
           {":x", "", "x", true},
           {"fs", "old", "kept", false},
       }) {
    SCOPED_TRACE(c.text);
    // Starts with known values so that the failing case can show both fields untouched.
    NamespacedType t{"old", "kept"};
    auto r = t.unmarshal_text(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().text(), "invalid namespaced type '" + c.text + "': no colon found");
    }
    EXPECT_EQ(t.namespace_, c.ns);
    EXPECT_EQ(t.target, c.target);
  }
  // Equal types must hash alike, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<NamespacedType>{}(type_of("a:b")), std::hash<NamespacedType>{}(type_of("a:b")));
  EXPECT_EQ(base::to_string(type_of("a:b").marshal_text()), "a:b");

  // A request whose type has no colon fails whole and changes nothing.
  Request req;
  req.id = 1;
  // The id 9 stands before the bad type in the map, so a decoder that wrote fields straight into
  // the request would already have replaced the id 1 by the time it failed.
  const auto bytes = testing::unhex(testing::node_peer("encode", R"({"id":9,"type":"fs","payload":{"$bin":"c0"}})"));
  auto r = msgpack_handle().decode(bytes, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid namespaced type 'fs': no colon found");
  EXPECT_EQ(req.id, 1u);
}

TEST(Records, ExtractBytesAndPayload) {
  // Nil counts as empty bytes, not as an error, and so do the null pointers below.
  EXPECT_EQ(*extract_bytes(wire::Any()), base::Bytes{});
  EXPECT_EQ(*extract_bytes(wire::Any(base::Bytes{1})), base::Bytes{1});
  EXPECT_EQ(*extract_bytes(wire::Any(wire::Ext{1, {2}})), base::Bytes{2});
  // The cast picks the overload, since a bare nullptr would fit both pointer types.
  EXPECT_EQ(*extract_bytes(static_cast<const ByteString*>(nullptr)), base::Bytes{});
  EXPECT_EQ(*extract_bytes(static_cast<const base::Bytes*>(nullptr)), base::Bytes{});
  auto text = extract_bytes(wire::Any("x"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "could not extract bytes: expected []byte or ByteString; got string");
  // Extension type 1 is taken as bytes above; type 2 with the same content is refused.
  EXPECT_FALSE(extract_bytes(wire::Any(wire::Ext{2, {2}})));

  VersionInfo v;
  v.major = 4;
  // The fields are the request id, the encoded payload, the error flag and the connection.
  Reply ok{3, *wire::encode(v), false, {}};
  VersionInfo got;
  ASSERT_TRUE(ok.extract_payload(got));
  EXPECT_EQ(got.major, 4u);

  auto peer = VMError{"c", "m", nullptr, wire::Any("extra")};
  // With the error flag set, the payload is read as a VMError and comes back as the failure, its
  // data included, instead of being decoded into got.
  Reply failed{3, *wire::encode(peer), true, {}};
  auto r = failed.extract_payload(got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[c] m");
  ASSERT_NE(to_vm_error(r.error()), nullptr);
  EXPECT_EQ(to_vm_error(r.error())->data, wire::Any("extra"));

  // 0x81 announces a map of one pair and nothing follows, so the error record itself cannot be
  // read. The message then names the request id, 4.
  Reply garbage{4, {0x81}, true, {}};
  r = garbage.extract_payload(got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to decode error reply for request 4: unexpected EOF");
  // 0xa1 0x78 is the one-letter string "x": well-formed, but not the map a record needs.
  Reply bad{5, {0xa1, 0x78}, false, {}};
  r = bad.extract_payload(got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to decode reply for request 5: msgpack: cannot decode str into a value of type map");

  // A payload of nil alone gives zero values.
  got.major = 9;
  Reply nil{6, {0xc0}, false, {}};
  ASSERT_TRUE(nil.extract_payload(got));
  EXPECT_EQ(got.major, 0u);
}

}  // namespace
}  // namespace vmcontrol
