// GET "/connect/redirect": sends the window (or a browser) on to another address, optionally
// after a pause.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/duration.h"
#include "base/url.h"
#include "launcher/routes/handlers.h"
#include "launcher/reply/reply.h"
#include "net/http/handler.h"
#include "net/http/url.h"

namespace launcher::routes {
namespace {

// A pause holds its connection (and, through the window's door, its request thread), so it is
// bounded.
constexpr std::chrono::seconds kMaxRedirectDelay{60};

// A reference without scheme and host is resolved against the request's path, as a browser
// would resolve it against the page it came from; the query stays as given.
std::string resolve_location(std::string url, const std::string& request_path) {
  auto parsed = http::Url::parse(url);
  if (!parsed || !parsed->scheme.empty() || parsed->has_authority) return url;
  std::string old_path = request_path.empty() ? "/" : request_path;
  if (url.empty() || url[0] != '/') url = old_path.substr(0, old_path.rfind('/') + 1) + url;
  std::string query;
  if (auto q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  bool trailing = !url.empty() && url.back() == '/';
  url = http::clean_path(url);
  if (trailing && url.back() != '/') url += '/';
  return url + query;
}

// Header values carry ASCII only; the other bytes are written "%xx", in lower case.
std::string escape_non_ascii(std::string_view s) {
  return base::percent_encode(s, [](unsigned char c) { return c < 0x80; }, base::HexCase::lower);
}

// The 307 to `location`, with a short page that links to it.
void answer(http::ResponseWriter& w, const std::string& location) {
  w.header().set("Location", escape_non_ascii(location));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(307);
  (void)w.write("<a href=\"" + http::html_escape(location) + "\">Temporary Redirect</a>.\n\n");
}

}  // namespace

void redirect(LauncherState& s, Req& r, Writer& w) {
  // A wrong or missing secret does not stop a redirect: the window and links from the
  // launcher's own pages reach it alike.
  std::string url = r.query("url");
  std::string delay_text = r.query("delay");
  if (url.empty()) {
    http::write_error(w, "No URL provided", 400);
    return;
  }
  // The address goes into the reply's Location, where a control byte cannot stand.
  if (!http::Header::valid_value(url)) {
    http::write_error(w, "Invalid URL: it holds a control byte", 400);
    return;
  }
  if (!delay_text.empty()) {
    auto delay = base::parse_duration(delay_text);
    if (!delay) {
      http::write_error(w, "Invalid delay: " + delay.error().text(), 400);
      return;
    }
    if (*delay > kMaxRedirectDelay) {
      http::write_error(w, "Invalid delay: " + base::format_duration(*delay) + " is longer than " +
                      base::format_duration(kMaxRedirectDelay),
                       400);
      return;
    }
    if (delay->count() > 0) {
      // The TCP door hands the reply over to the launcher's timer: a waiting redirect holds
      // no worker and no place of the door. Another door's request waits on its own thread.
      const auto when = DelayedReplies::Clock::now() + *delay;
      if (auto later = w.reply_later()) {
        std::shared_ptr<http::ResponseWriter> reply(std::move(later));
        std::string location = resolve_location(std::move(url), r.path);
        if (!s.delayed_replies.at(when, [reply, location] { answer(*reply, location); })) {
          http::write_error(*reply, "too many delayed redirects are waiting", 503);
        }
        return;
      }
      std::this_thread::sleep_until(when);
    }
  }
  answer(w, resolve_location(std::move(url), r.path));
}

}  // namespace launcher::routes
