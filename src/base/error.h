// Errors as values. An Error carries its full text, an optional kebab-case code, an optional
// HTTP status with an extra value (the launcher's status errors), and an optional cause.
// Errors are cheap to copy: the cause chain is shared and immutable.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error whose text is `text` and whose code is `code`.
  static Error coded(std::string code, std::string text);
  // A status error: HTTP status, code and an optional extra value given as JSON text.
  static Error status(int http_status, std::string code, std::string text,
                      std::optional<std::string> extra_json = std::nullopt);

  // "context: <cause text>", keeping `cause` reachable through cause().
  static Error wrap(const Error& cause, std::string_view context);

  // The full text, as "%v" prints an error.
  const std::string& text() const { return text_; }
  const std::string& code() const { return code_; }
  // 0 when this error value itself carries no HTTP status.
  int http_status() const { return status_; }
  bool is_status_error() const { return status_ != 0; }
  const std::optional<std::string>& extra_json() const { return extra_json_; }
  const Error* cause() const { return cause_.get(); }

  Error& with_code(std::string code) & { code_ = std::move(code); return *this; }
  Error&& with_code(std::string code) && { code_ = std::move(code); return std::move(*this); }
  Error& with_cause(Error cause) &;
  Error&& with_cause(Error cause) &&;

  // True for an error made by wrap(): a context in front of its cause's text.
  bool is_context_wrap() const { return context_wrap_; }

  // One shared, immutable value of any type that travels with this error value (not with the
  // errors that wrap it): a layer that turns a record into an error gets that very record back.
  template <typename T>
  Error& with_attachment(std::shared_ptr<const T> value) & {
    attachment_type_ = value ? &typeid(T) : nullptr;
    attachment_ = std::move(value);
    return *this;
  }
  template <typename T>
  Error&& with_attachment(std::shared_ptr<const T> value) && {
    return std::move(with_attachment(std::move(value)));
  }
  // The attachment when it is a T, else null.
  template <typename T>
  std::shared_ptr<const T> attachment() const {
    if (attachment_type_ == nullptr || *attachment_type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<const T>(attachment_);
  }

 private:
  std::string text_;
  std::string code_;
  int status_ = 0;
  std::optional<std::string> extra_json_;
  std::shared_ptr<const Error> cause_;
  bool context_wrap_ = false;
  std::shared_ptr<const void> attachment_;
  const std::type_info* attachment_type_ = nullptr;
};

// The code of the error every transport (TLS stream, TCP connection, SSH session) gives once it
// has been closed, and the text it gives with it.
inline constexpr std::string_view kErrClosed = "closed";
inline constexpr const char kClosedConnectionText[] = "use of closed network connection";
// kClosedConnectionText with the code kErrClosed.
Error closed_error();

// Walks the cause chain for an error whose code is `code`.
bool has_code(const Error& err, std::string_view code);
// The innermost error of the chain.
const Error& root_cause(const Error& err);

template <typename T = void>
using Result = std::expected<T, Error>;

// `return base::fail("text");` from any function returning Result<T>.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> fail_code(std::string code, std::string text) {
  return std::unexpected(Error::coded(std::move(code), std::move(text)));
}

}  // namespace base
