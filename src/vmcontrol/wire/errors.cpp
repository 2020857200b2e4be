/*
 * Builds the errors of the request protocol and turns them into the records a peer receives. The
 * named makers at the end go through coded_error or coded_errorf, and both rest on with_code, so
 * the bracketed text is formed in one place. Attachments steer the way back: to_vm_error follows
 * the causes that cause_opt lets through and ends early at an attached VMError.
 */
#include "vmcontrol/wire/errors.h"

#include "vmcontrol/wire/records.h"

namespace vmcontrol {

namespace {

// Marks an error formatted around its cause's text: the cause stays reachable for has_code()
// and is not reported to peers.
struct FormattedAround {};

}  // namespace

// A record with code x and message gone gives the text "[x] gone"; a null record gives an empty
// code and "[] ". Code and text are copied out first because the record itself is moved into the
// attachment.
base::Error vm_error(std::shared_ptr<const VMError> record) {
  const std::string code = record ? record->code : "";
  const std::string text = record ? record->to_string() : "[] ";
  return base::Error::coded(code, text).with_attachment(std::move(record));
}

base::Error with_code(base::Error err, std::string code) {
  std::string text = "[" + code + "]: " + err.text();
  return base::Error::coded(std::move(code), std::move(text)).with_cause(std::move(err));
}

base::Error coded_error(std::string code, std::string message) {
  return with_code(base::Error(std::move(message)), std::move(code));
}

// The result has three layers: the coded error, the message layer from wrapf, and the cause. Peers
// get records for the first two only, since cause_opt stops at the message layer's marker.
base::Error coded_errorf(std::string code, std::string message, base::Error cause) {
  return with_code(wrapf(std::move(message), std::move(cause)), std::move(code));
}

base::Error wrapf(std::string message, base::Error cause) {
  // Only the marker's presence is tested, so one shared instance serves every call.
  static const auto marker = std::make_shared<const FormattedAround>();
  return base::Error(std::move(message)).with_cause(std::move(cause)).with_attachment(marker);
}

std::string error_code(const base::Error& err) { return err.code().empty() ? "unknown" : err.code(); }

std::string error_code(const base::Error* err) { return err == nullptr ? "unknown" : error_code(*err); }

const base::Error* cause_opt(const base::Error& err) {
  // An attached VMError is already the whole record to report, with its own causes inside, so
  // nothing below it is followed.
  if (err.attachment<FormattedAround>() || err.attachment<VMError>()) return nullptr;
  return err.cause();
}

// Recurses towards the innermost reported cause and builds the records on the way back, each
// holding the one below it. Null input gives null, which also ends the chain.
std::shared_ptr<const VMError> to_vm_error(const base::Error* err) {
  if (err == nullptr) return nullptr;
  if (auto rec = err->attachment<VMError>()) return rec;
  auto cause = to_vm_error(cause_opt(*err));
  // The inner of the two takes over the real cause; the return below then puts the outer one on
  // top of it.
  if (err->is_context_wrap()) {
    // The wrapper and its message layer: two records with the same text.
    cause = std::make_shared<const VMError>(VMError{error_code(*err), err->text(), std::move(cause), {}});
  }
  return std::make_shared<const VMError>(VMError{error_code(*err), err->text(), std::move(cause), {}});
}

std::shared_ptr<const VMError> to_vm_error(const base::Error& err) { return to_vm_error(&err); }

base::Error run_error(base::Error err, base::Bytes stdout_bytes, base::Bytes stderr_bytes) {
  std::string text = "command failed with message: " + err.text() + ": STDOUT: " + base::to_string(stdout_bytes) +
                     " STDERR: " + base::to_string(stderr_bytes);
  // The error is copied here, not moved, because the next line still needs it as the cause.
  auto rec = std::make_shared<const RunError>(RunError{err, std::move(stdout_bytes), std::move(stderr_bytes)});
  return base::Error(std::move(text)).with_cause(std::move(err)).with_attachment(std::move(rec));
}

std::shared_ptr<const RunError> run_error_of(const base::Error& err) { return err.attachment<RunError>(); }

base::Error bad_request_type(const NamespacedType& type) {
  return coded_error("unhandled-request-type", "unhandled request type: " + type.to_string());
}

// The decoding error is dropped: its detail goes into neither the text nor the cause.
base::Error bad_payload(const NamespacedType& type, const base::Error& /*decoding_error*/) {
  return coded_error("bad-payload", type.to_string() + ": invalid payload");
}

base::Error service_unavailable(const NamespacedType& type) {
  return coded_error("service-unavailable", "unavailable service: " + type.namespace_);
}

base::Error request_disabled(const NamespacedType& type) {
  return coded_error("request-disabled", "request " + type.to_string() + " disabled by configuration");
}

// The start error's text is part of the message and the error itself stays below it, so has_code()
// still finds its code.
base::Error service_start_failed(const NamespacedType& type, const base::Error& start_error) {
  return coded_errorf("service-failed",
                      "service " + type.namespace_ + " encountered an error while starting: " + start_error.text(),
                      start_error);
}

base::Error permission_denied(const NamespacedType& type, Permission missing) {
  const char* noun = num_set(missing) == 1 ? "permission" : "permissions";
  return coded_error("permission-denied", type.to_string() + ": missing " + noun + ": " + string_set(missing));
}

base::Error insufficient_role(const NamespacedType& type, Role required) {
  return coded_error("role-insufficient", type.to_string() + ": insufficient role, need " + to_string(required));
}

base::Error panic_on_request(const PanicInfo& info) {
  return coded_error("panic-on-request", "panicked while processing request with reason " + info.panic_reason +
                                             ".\nStack trace: " + info.stack_trace);
}

base::Error restricted_action(const NamespacedType& type) {
  return coded_error("restricted-action", "action is restricted: " + type.to_string());
}

base::Error stream_generic_error() {
  return coded_error(std::string(kStreamGenErr), "error signaled by remote side, no further information given");
}

// Takes over only the text of the decoding error, unlike stream_decode_error, which also keeps the
// error itself for has_code().
base::Error stream_bad_error(const base::Error& decoding_error) {
  return coded_error(std::string(kStreamBadErr),
                     "stream signaled error, but had invalid error body: " + decoding_error.text());
}

base::Error stream_decode_error(std::uint32_t stream_id, const base::Error& decoding_error) {
  return coded_errorf(std::string(kStreamDecode),
                      "stream " + std::to_string(stream_id) + ": failed to decode message body: " + decoding_error.text(),
                      decoding_error);
}

base::Error stream_dne_error() { return coded_error(std::string(kStreamDNE), "Stream closed or does not exist"); }

base::Error duplicate_rid_error(std::uint32_t id) {
  return coded_error(std::string(kDuplicateRID), "duplicate request id: " + std::to_string(id));
}

}  // namespace vmcontrol
