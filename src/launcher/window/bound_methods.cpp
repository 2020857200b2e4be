// The one table of methods bound for the window page's scripts.
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "launcher/routes/state.h"
#include "launcher/window/window_app.h"

namespace launcher {
namespace {

// The page's arguments as texts; `count` of them are required.
base::Result<std::vector<base::json::Value>> args_of(std::string_view json, size_t count) {
  auto v = base::json::parse(json);
  if (!v) return base::fail(v.error());
  // Surplus arguments are accepted: with a count of 2, three pass and one fails with "expected 2
  // arguments".
  if (!v->is_array() || v->as_array().size() < count) {
    return base::fail("expected " + std::to_string(count) + " arguments");
  }
  return v->as_array();
}

// Checks the index as well as the type, and counts from 1 in its message: a number at index 1
// gives "argument 2 must be a text".
base::Result<std::string> text_arg(const std::vector<base::json::Value>& args, size_t i) {
  if (i >= args.size() || !args[i].is_string()) return base::fail("argument " + std::to_string(i + 1) + " must be a text");
  return args[i].as_string();
}

base::Result<std::string> encode_result(const auto& value) { return base::json::encode(value); }

// The page reads these operations' outcome as a text: "" for success, else the reason.
template <typename T>
std::string outcome_text(const base::Result<T>& r) {
  // Any value in a successful result is dropped here, so a caller whose value matters must look at
  // it first, as SaveFile does.
  return r ? std::string() : r.error().text();
}

}  // namespace

// Builds the table from method name to a function that takes the page's arguments as a JSON array
// and returns JSON text. The functions hold `this`, so they must not be called after the App is
// gone.
std::map<std::string, shell::BoundMethod> App::bound_methods() {
  using Args = std::vector<base::json::Value>;
  // Wraps a method so that parsing and the argument count are settled before it runs; the type of
  // each argument is left to the method itself.
  auto with_args = [](size_t n, auto fn) -> shell::BoundMethod {
    return [n, fn](std::string_view json) -> base::Result<std::string> {
      auto args = args_of(json, n);
      if (!args) return base::fail(args.error());
      return fn(*args);
    };
  };
  // Results must be JSON, so a plain text is encoded: cancelled becomes "cancelled" with its
  // quotes.
  auto text_result = [](std::string s) { return encode_result(s); };
  std::map<std::string, shell::BoundMethod> m;
  m["Http"] = with_args(2, [this](const Args& a) -> base::Result<std::string> {
    auto method = text_arg(a, 0), uri = text_arg(a, 1);
    if (!method) return base::fail(method.error());
    if (!uri) return base::fail(uri.error());
    return encode_result(http(*method, *uri));
  });
  m["HttpWBody"] = with_args(3, [this](const Args& a) -> base::Result<std::string> {
    auto method = text_arg(a, 0), uri = text_arg(a, 1), body = text_arg(a, 2);
    if (!method || !uri || !body) return base::fail("Http requests take texts");
    return encode_result(http_w_body(*method, *uri, *body));
  });
  m["HttpBinary"] = with_args(3, [this](const Args& a) -> base::Result<std::string> {
    auto method = text_arg(a, 0), uri = text_arg(a, 1), body = text_arg(a, 2);
    if (!method || !uri || !body) return base::fail("Http requests take texts");
    return encode_result(http_binary(*method, *uri, *body));
  });
  // The object is put together by hand, with the port as a bare number and the secret encoded as a
  // JSON string so that its quotes and escapes are right.
  m["Info"] = with_args(0, [this](const Args&) -> base::Result<std::string> {
    // Keys in the record's order, not sorted.
    return "{\"Port\":" + std::to_string(state_.port()) + ",\"Secret\":" + *encode_result(state_.config.secret) +
           ",\"OS\":\"darwin\"}";
  });
  // Methods with nothing to return answer with the JSON literal null, not with an empty text,
  // which would not be valid JSON.
  m["Reload"] = with_args(0, [this](const Args&) -> base::Result<std::string> { reload(); return std::string("null"); });
  m["OpenURL"] = with_args(1, [this](const Args& a) -> base::Result<std::string> {
    auto url = text_arg(a, 0);
    if (!url) return base::fail(url.error());
    open_url(*url);
    return std::string("null");
  });
  m["MFAOpen"] = with_args(1, [this](const Args& a) -> base::Result<std::string> {
    auto url = text_arg(a, 0);
    if (!url) return base::fail(url.error());
    mfa_open(*url);
    return std::string("null");
  });
  // A wrong argument fails the call itself, while a sign-in that cannot start is a successful call
  // whose text gives the reason. StartRDP and Connect report their outcome the same way.
  m["StartOAuth"] = with_args(1, [this, text_result](const Args& a) -> base::Result<std::string> {
    auto p = text_arg(a, 0);
    if (!p) return base::fail(p.error());
    return text_result(outcome_text(start_oauth(*p)));
  });
  m["StartRDP"] = with_args(1, [this, text_result](const Args& a) -> base::Result<std::string> {
    auto t = text_arg(a, 0);
    if (!t) return base::fail(t.error());
    return text_result(outcome_text(start_rdp(*t)));
  });
  m["SaveFile"] = with_args(2, [this, text_result](const Args& a) -> base::Result<std::string> {
    auto b64 = text_arg(a, 0), name = text_arg(a, 1);
    if (!b64 || !name) return base::fail("SaveFile takes bytes and a file name");
    // The file's bytes arrive as standard base64, because a JSON string cannot carry arbitrary
    // bytes.
    auto bytes = base::base64_decode(*b64, base::Base64::standard);
    if (!bytes) return base::fail(bytes.error());
    auto saved = save_file(std::string(bytes->begin(), bytes->end()), *name);
    // A save that succeeds with false is reported as "cancelled". It has to be caught before
    // outcome_text(), which would turn it into "" and make it look like a saved file.
    if (saved && !*saved) return text_result("cancelled");
    return text_result(outcome_text(saved));
  });
  m["ShowDialog"] = with_args(0, [this](const Args&) -> base::Result<std::string> {
    // Here a failure fails the call, unlike the methods that return their reason as a text;
    // StopApp does the same.
    if (auto ok = show_dialog(); !ok) return base::fail(ok.error());
    return std::string("null");
  });
  m["Connect"] = with_args(0, [this, text_result](const Args&) { return text_result(outcome_text(connect())); });
  m["StopApp"] = with_args(0, [this](const Args&) -> base::Result<std::string> {
    if (auto ok = stop_app(); !ok) return base::fail(ok.error());
    return std::string("null");
  });
  m["CheckForUpdatesAndInstall"] = with_args(0, [this](const Args&) -> base::Result<std::string> {
    check_for_updates_and_install();
    return std::string("null");
  });
  m["SetVersion"] = with_args(1, [this](const Args& a) -> base::Result<std::string> {
    auto v = text_arg(a, 0);
    if (!v) return base::fail(v.error());
    set_version(*v);
    return std::string("null");
  });
  m["OnSecondInstanceLaunch"] = with_args(0, [this](const Args&) -> base::Result<std::string> {
    // A call from the page has no second launch behind it, so the details passed on are empty.
    on_second_instance_launch({});
    return std::string("null");
  });
  return m;
}

}  // namespace launcher
