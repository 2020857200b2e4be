// Coded errors, VM errors and the error makers of the request protocol.
//
// Every error is a base::Error. Two roles give it more: a code (base::Error::code(), asked of
// the error itself only) and a cause that a peer is told about. The errors that report a cause
// to peers are the coded errors made here (their message error), RunError (its failure) and
// the context wrap base::Error::wrap (in two levels with the same message, the wrapper and its
// message layer, before the cause). Other errors with a cause, such as wrapf's texts formatted
// around another error, keep that cause for has_code() but report none to peers.
//
// A VMError record is what peers receive: code, full text, the record of the cause, and data.
// vm_error() makes the error a received record stands for; to_vm_error() of that error gives
// back the very record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "vmcontrol/permissions/permissions.h"
#include "vmcontrol/wire/any.h"

namespace vmcontrol {

struct NamespacedType;

struct VMError {
  std::string code;
  std::string message;
  std::shared_ptr<const VMError> cause;
  wire::Any data;

  // "[code] message", with no colon (unlike a coded error's text).
  std::string to_string() const { return "[" + code + "] " + message; }

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("code", &VMError::code), base::json::field("message", &VMError::message),
                        base::json::field("cause", &VMError::cause), base::json::field("data", &VMError::data)};
  }
};

// The error a VMError record stands for: text "[code] message", code `Code`, no cause, and the
// record itself attached.
base::Error vm_error(std::shared_ptr<const VMError> record);

// The coded error over `err`: text "[code]: <err's text>", code `code`, cause `err`.
base::Error with_code(base::Error err, std::string code);
// A coded error over a plain error with the text `message`.
base::Error coded_error(std::string code, std::string message);
// A coded error over `message` formatted around `cause` (see wrapf).
base::Error coded_errorf(std::string code, std::string message, base::Error cause);
// The text `message` (which already holds the cause's text), keeping `cause` reachable for
// has_code() but reporting no cause to peers: what a "%w" format gives.
base::Error wrapf(std::string message, base::Error cause);

// The error's own code, "unknown" when it has none (its causes are not asked).
std::string error_code(const base::Error& err);
std::string error_code(const base::Error* err);
// The cause the error reports to peers, or null.
const base::Error* cause_opt(const base::Error& err);

// The record peers receive for `err` (null for null): the attached record of an error made by
// vm_error(), else a new chain following cause_opt().
std::shared_ptr<const VMError> to_vm_error(const base::Error& err);
std::shared_ptr<const VMError> to_vm_error(const base::Error* err);

// The failure of a shell command, with what it wrote.
struct RunError {
  base::Error err;
  base::Bytes stdout_bytes;
  base::Bytes stderr_bytes;
};
// Text "command failed with message: <err>: STDOUT: <stdout> STDERR: <stderr>", no code, cause
// `err`; the record is attached (run_error_of reads it back).
base::Error run_error(base::Error err, base::Bytes stdout_bytes, base::Bytes stderr_bytes);
std::shared_ptr<const RunError> run_error_of(const base::Error& err);

// What a caught panic is reported with.
struct PanicInfo {
  std::string panic_reason;
  std::string stack_trace;
};

// Error makers of the request protocol.
base::Error bad_request_type(const NamespacedType& type);
base::Error bad_payload(const NamespacedType& type, const base::Error& decoding_error);
base::Error service_unavailable(const NamespacedType& type);
base::Error request_disabled(const NamespacedType& type);
base::Error service_start_failed(const NamespacedType& type, const base::Error& start_error);
base::Error permission_denied(const NamespacedType& type, Permission missing);
base::Error insufficient_role(const NamespacedType& type, Role required);
base::Error panic_on_request(const PanicInfo& info);
base::Error restricted_action(const NamespacedType& type);

// Codes of the stream layer.
inline constexpr std::string_view kStreamGenErr = "stream-gen-err";
inline constexpr std::string_view kStreamBadErr = "stream-bad-err";
inline constexpr std::string_view kStreamDecode = "stream-decode";
inline constexpr std::string_view kStreamDNE = "stream-dne";
inline constexpr std::string_view kStreamDup = "stream-dup";
inline constexpr std::string_view kDuplicateRID = "duplicate-rid";

// "stream-gen-err": an error chunk without content.
base::Error stream_generic_error();
// "stream-bad-err": an error chunk whose content is no VMError.
base::Error stream_bad_error(const base::Error& decoding_error);
// "stream-decode": a data chunk that does not decode.
base::Error stream_decode_error(std::uint32_t stream_id, const base::Error& decoding_error);
// "stream-dne": a chunk for a stream that is not registered.
base::Error stream_dne_error();
// "duplicate-rid": opening a stream whose id is in use.
base::Error duplicate_rid_error(std::uint32_t id);

}  // namespace vmcontrol
