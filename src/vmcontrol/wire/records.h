// The records a VM-control peer and the services of a VM exchange: Request, Reply and
// StreamChunk, with VMError (errors.h) inside replies and chunks, all MessagePack through the
// one process-wide codec settings object, MsgpackHandle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "vmcontrol/wire/any.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/msgpack.h"

namespace vmcontrol {

class Connection;  // the connection a request or reply travels on

// The type of a request: which service, which method. Its text and wire form is one string,
// namespace, ":", target ("fs:list_dir").
struct NamespacedType {
  std::string namespace_;
  std::string target;

  std::string to_string() const { return namespace_ + ":" + target; }
  base::Bytes marshal_text() const { return base::to_bytes(to_string()); }
  // Splits at the first ":" (later colons stay in the target). A text without one fails with
  // "invalid namespaced type '<text>': no colon found" and leaves the value unchanged.
  base::Result<void> unmarshal_text(std::string_view text);

  void msgpack_write(wire::Writer& w) const { w.str(to_string()); }
  base::Result<void> msgpack_read(wire::Reader& r);

  bool operator==(const NamespacedType&) const = default;
};

// The connection slot of a request or reply. Peers never read it; the record writer puts it
// into the map under "Conn": an empty map while a connection is set, nil otherwise.
struct ConnRef {
  std::shared_ptr<Connection> conn;

  // Lets go of the connection but keeps the slot written as set: a reply waiting in its
  // connection's own queue must not keep that connection alive.
  void release() {
    released_ = released_ || conn != nullptr;
    conn.reset();
  }

  void msgpack_write(wire::Writer& w) const {
    if (conn || released_) w.map_header(0);
    else w.nil();
  }
  base::Result<void> msgpack_read(wire::Reader& r) { return r.skip(); }

 private:
  bool released_ = false;
};

struct Request {
  std::uint32_t id = 0;
  NamespacedType type;
  // The MessagePack encoding of the method's parameter record; may be empty.
  base::Bytes payload;
  // Set by the connection the request arrived on, never taken from the wire.
  ConnRef conn;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("id", &Request::id), base::json::field("type", &Request::type),
                        base::json::field("payload", &Request::payload), base::json::field("Conn", &Request::conn)};
  }
};

struct Reply {
  std::uint32_t request_id = 0;
  // The encoded result, or for an error reply the encoded VMError.
  base::Bytes payload;
  bool is_error = false;
  // Set by the library when it makes (success replies) or reads a reply.
  ConnRef conn;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("rid", &Reply::request_id), base::json::field("payload", &Reply::payload),
                        base::json::field("isError", &Reply::is_error), base::json::field("Conn", &Reply::conn)};
  }

  // Reading the reply to an outgoing request: an error reply gives the VMError it carries as
  // the error ("failed to decode error reply for request N: ..." when it does not decode);
  // otherwise the payload fills `out` ("failed to decode reply for request N: ...").
  template <typename T>
  base::Result<void> extract_payload(T& out) const;
};

// Status bits of a stream chunk; several may be set together (error plus close is 6).
inline constexpr std::uint8_t StreamOKTag = 1;
inline constexpr std::uint8_t StreamErrorTag = 2;
inline constexpr std::uint8_t StreamClosedTag = 4;
inline constexpr std::uint8_t StreamNewTag = 8;

struct StreamChunk {
  std::uint32_t stream_id = 0;
  // One encoded message, an encoded VMError, the stream's UUID text, or nothing (nil).
  std::optional<base::Bytes> content;
  std::uint8_t status = 0;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("i", &StreamChunk::stream_id), base::json::field("c", &StreamChunk::content),
                        base::json::field("s", &StreamChunk::status)};
  }
};

// In-process only: what a thread waiting for the answer to an outgoing request receives.
struct ReplyOrError {
  std::shared_ptr<Reply> reply;
  std::optional<base::Error> error;
};

// A byte string that travels as MessagePack extension type 1 instead of bin.
struct ByteString {
  static constexpr std::int8_t kExtType = 1;
  base::Bytes data;

  const base::Bytes& bytes() const { return data; }
  void msgpack_write(wire::Writer& w) const { w.ext(kExtType, data); }
  // Takes extension 1; nil gives no bytes.
  base::Result<void> msgpack_read(wire::Reader& r);
  bool operator==(const ByteString&) const = default;
};

// The bytes of a parameter declared as any value: nothing for nil, the bytes of a bin (or a
// str), the data of extension 1; anything else fails with "could not extract bytes: expected
// []byte or ByteString; got TYPE".
base::Result<base::Bytes> extract_bytes(const wire::Any& v);
// A null pointer gives no bytes.
base::Result<base::Bytes> extract_bytes(const ByteString* v);
base::Result<base::Bytes> extract_bytes(const base::Bytes* v);

// A value already encoded with the codec (one whole MessagePack value), written as it is: for
// replies built once and sent many times, such as a service's method examples.
struct Encoded {
  base::Bytes bytes;

  void msgpack_write(wire::Writer& w) const { w.raw(bytes); }
  bool operator==(const Encoded&) const = default;
};

// The version of the VM-control service.
struct VersionInfo {
  std::string version;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string label;
  std::string build_date;
  std::string git_hash;
  std::string variant;
  std::string arch;
  std::string os;
  // The version of the build tool chain.
  std::string build_tool_version;
  std::string stage;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("version", &VersionInfo::version),
                        field("major", &VersionInfo::major),
                        field("minor", &VersionInfo::minor),
                        field("patch", &VersionInfo::patch),
                        field("label", &VersionInfo::label),
                        field("buildDate", &VersionInfo::build_date),
                        field("gitHash", &VersionInfo::git_hash),
                        field("variant", &VersionInfo::variant),
                        field("arch", &VersionInfo::arch),
                        field("os", &VersionInfo::os),
                        field("gover", &VersionInfo::build_tool_version),
                        field("stage", &VersionInfo::stage)};
  }
};

// The codec settings every connection hands out: made once, shared read-only. Each record is
// encoded into a fresh buffer and decoded by a fresh reader; this object holds no other state.
class MsgpackHandle {
 public:
  template <typename T>
  base::Result<base::Bytes> encode(const T& v) const {
    return wire::encode(v);
  }
  // Fills `out` from the first value of `in`; on failure `out` is left as it was.
  template <typename T>
  base::Result<void> decode(std::span<const std::uint8_t> in, T& out) const {
    T tmp = out;
    auto r = wire::decode(in, tmp);
    if (r) out = std::move(tmp);
    return r;
  }
};

const MsgpackHandle& msgpack_handle();

template <typename T>
base::Result<void> Reply::extract_payload(T& out) const {
  if (is_error) {
    VMError rec;
    auto r = msgpack_handle().decode(payload, rec);
    if (!r) {
      return base::fail(wrapf("failed to decode error reply for request " + std::to_string(request_id) + ": " +
                                  r.error().text(),
                              r.error()));
    }
    return base::fail(vm_error(std::make_shared<const VMError>(std::move(rec))));
  }
  auto r = msgpack_handle().decode(payload, out);
  if (!r) {
    return base::fail(
        wrapf("failed to decode reply for request " + std::to_string(request_id) + ": " + r.error().text(), r.error()));
  }
  return {};
}

}  // namespace vmcontrol

template <>
struct std::hash<vmcontrol::NamespacedType> {
  std::size_t operator()(const vmcontrol::NamespacedType& t) const noexcept {
    const std::size_t a = std::hash<std::string>{}(t.namespace_);
    return a ^ (std::hash<std::string>{}(t.target) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};
