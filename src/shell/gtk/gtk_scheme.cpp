// The window's asset scheme: each request of the page goes to the asset handler on a thread of
// its own, with its body streamed or read whole, and the reply streams back to WebKit; a
// request that names a chosen file's offer gets the file itself as its body.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "base/fs.h"
#include "base/log.h"
#include "net/http/content_type.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"
#include "shell/gtk/gtk_desktop_impl.h"
#include "shell/unix_socket.h"

namespace shell {

using gtk_detail::is_ours;
using gtk_detail::kOrigin;
using gtk_detail::random_token;

namespace {

// A request of the page whose body is a file the user chose in the window's chooser names the
// file's offer here instead of sending the bytes (see GtkDesktop::Impl::chosen).
constexpr const char* kChosenFileHeader = "Varnic-Chosen-File";

// Whether a scheme request comes from a page of another origin: a frame of a foreign site that
// a launched application shows inside its own page names that site as its origin or its
// referrer (the sandboxed frame's "null" origin is no page of ours either). The scheme's routes
// answer the program's own pages only.
bool from_another_origin(const http::Header& header) {
  for (const char* name : {"Origin", "Referer"}) {
    if (!header.has(name)) continue;
    if (!is_ours(header.get(name))) return true;
  }
  std::string site = header.get("Sec-Fetch-Site");
  return !site.empty() && site != "same-origin" && site != "none";
}

// The reply of one scheme request. The head goes to WebKit with the first body bytes (or at
// the end); the body then flows through a socket pair whose far end WebKit reads as a stream,
// so a large file never sits in memory whole and a page that stops reading stops the writer.
class SchemeWriter final : public http::ResponseWriter {
 public:
  SchemeWriter(GtkDesktop::Impl& impl, WebKitURISchemeRequest* request, bool head_only)
      : impl_(impl), request_(request), head_only_(head_only) {}
  ~SchemeWriter() override { finish(); }

  http::Header& header() override { return header_; }
  void write_header(int status) override {
    if (!committed_ && !wrote_) status_ = status;
    wrote_ = true;
  }
  bool wrote_header() const override { return wrote_; }

  base::Result<void> write(std::string_view data) override {
    if (!wrote_) write_header(200);
    if (!committed_) {
      // As the TCP door does: a reply without a type gets one from its first bytes, or WebKit
      // would not show a page whose handler left the type to the door.
      if (!data.empty() && !header_.has("Content-Type") && header_.get("Content-Encoding").empty()) {
        header_.set("Content-Type", std::string(http::detect_content_type(data)));
      }
      commit();
    }
    if (!sink_.valid()) return base::fail("the page stopped reading");
    if (!base::send_all(sink_.get(), data)) {
      sink_.reset();
      return base::fail("the page stopped reading");
    }
    return {};
  }

  void finish() {
    if (!committed_) commit();
    sink_.reset();
  }

 private:
  void commit() {
    committed_ = true;
    // The routes the window door serves are the program's own pages' alone: no other origin
    // may read them, whatever the route table adds for the TCP door's callers.
    header_.del("Access-Control-Allow-Origin");
    int status = status_ == 0 ? 200 : status_;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      auto* request = request_;
      std::string text = std::strerror(errno);
      impl_.async([request, text] {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
      });
      return;
    }
    sink_.reset(fds[1]);
    auto source = std::make_shared<UniqueFd>(fds[0]);
    gint64 length = -1;
    if (!head_only_ && status != 204 && status != 304 && header_.has("Content-Length")) {
      try {
        length = std::stoll(header_.get("Content-Length"));
      } catch (const std::exception&) {
        length = -1;
      }
    }
    auto* request = request_;
    http::Header header = header_;
    // When the window has closed the task goes away unrun: the source end closes with it and
    // the writer learns that nobody reads.
    impl_.async([request, source, status, length, header = std::move(header)] {
      GInputStream* stream = g_unix_input_stream_new(source->release(), TRUE);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), soup_status_get_phrase(status));
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, values] : header.all()) {
        for (const std::string& v : values) soup_message_headers_append(headers, name.c_str(), v.c_str());
      }
      std::string type = header.get("Content-Type");
      if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_object_unref(request);
    });
  }

  GtkDesktop::Impl& impl_;
  WebKitURISchemeRequest* request_;  // one reference, given up on the main thread
  const bool head_only_;
  http::Header header_ = http::Header::for_reply();
  int status_ = 0;
  bool wrote_ = false;
  bool committed_ = false;
  UniqueFd sink_;
};

// The body of a scheme request, as WebKit hands it over: a stream read with blocking calls on
// the request's thread.
class StreamBodyReader final : public http::BodyReader {
 public:
  explicit StreamBodyReader(std::shared_ptr<GInputStream> stream) : stream_(std::move(stream)) {}

  base::Result<std::size_t> read(std::span<char> buf) override {
    GError* err = nullptr;
    gssize n = g_input_stream_read(stream_.get(), buf.data(), buf.size(), nullptr, &err);
    if (n < 0) {
      std::string text = err != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      return base::fail("cannot read the page's request body: " + text);
    }
    return static_cast<std::size_t>(n);
  }

  base::Result<std::string> read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }

 private:
  std::shared_ptr<GInputStream> stream_;
};

// The body of a request that names a chosen file: the file itself, read on the request's thread.
class FileBodyReader final : public http::BodyReader {
 public:
  explicit FileBodyReader(UniqueFd fd) : fd_(std::move(fd)) {}

  base::Result<std::size_t> read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::fail("cannot read the chosen file: " + std::string(std::strerror(errno)));
    }
  }

 private:
  UniqueFd fd_;
};

// Opens a chosen file for its request: still the regular file the user chose, not one put in
// its place since.
base::Result<std::pair<UniqueFd, std::uint64_t>> open_chosen(const GtkDesktop::Impl::ChosenFile& file) {
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return base::fail("cannot open the chosen file " + file.name + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail("cannot read the chosen file " + file.name + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != file.dev || st.st_ino != file.ino) {
    return base::fail("the chosen file " + file.name + " was replaced after it was chosen: choose it again");
  }
  // Reads of a regular file do not block; the flag only kept the open from waiting.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return std::pair{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Ends a scheme request that gets no reply, giving up its reference; on the main thread.
void fail_request(WebKitURISchemeRequest* request, const char* text) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
  g_object_unref(request);
}

// Gives `req` the chosen file as its body: a reader of it when the route streams its body,
// else the whole file. False when the request is refused instead (the reply written).
bool take_chosen_body(SchemeWriter& writer, http::Request& req,
                      const std::optional<GtkDesktop::Impl::ChosenFile>& chosen_file, bool parsed,
                      const Options& options) {
  auto refuse = [&writer](int status, const std::string& text) {
    writer.header().set("Content-Type", "text/plain; charset=utf-8");
    writer.write_header(status);
    (void)writer.write(text + "\n");
  };
  if (!chosen_file) {
    refuse(400, "the chosen file is no longer offered: choose it again");
    return false;
  }
  auto opened = open_chosen(*chosen_file);
  if (!opened) {
    refuse(400, opened.error().text());
    return false;
  }
  auto& [fd, size] = *opened;
  base::log_line("window: " + req.method + " " + req.path + " reads the chosen file " + chosen_file->name + " (" +
                 std::to_string(size) + " bytes)");
  req.header.set("Content-Length", std::to_string(size));
  auto reader = std::make_shared<FileBodyReader>(std::move(fd));
  if (parsed && options.asset_streams_body && options.asset_streams_body(req)) {
    req.body_reader = std::move(reader);
  } else if (parsed) {
    std::string all;
    char buf[65536];
    for (;;) {
      auto n = reader->read(buf);
      if (!n) {
        refuse(400, n.error().text());
        return false;
      }
      if (*n == 0) break;
      all.append(buf, *n);
    }
    req.body = std::move(all);
  }
  return true;
}

}  // namespace

void GtkDesktop::Impl::offer_chosen(const std::vector<std::string>& paths) {
  std::vector<ChosenFile> files;
  for (const std::string& path : paths) {
    struct stat st {};
    // Only regular files are offered: anything else the page still gets as its File.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ChosenFile f;
    f.token = random_token();
    f.path = path;
    f.name = std::filesystem::path(path).filename().string();
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    files.push_back(std::move(f));
  }
  std::lock_guard l(chosen_mu);
  chosen = std::move(files);
}

std::optional<std::string> GtkDesktop::Impl::chosen_token(std::string_view name, std::uint64_t size) {
  std::lock_guard l(chosen_mu);
  for (const ChosenFile& f : chosen) {
    if (f.name == name && f.size == size) return f.token;
  }
  return std::nullopt;
}

std::optional<GtkDesktop::Impl::ChosenFile> GtkDesktop::Impl::take_chosen(std::string_view offer) {
  std::lock_guard l(chosen_mu);
  for (auto it = chosen.begin(); it != chosen.end(); ++it) {
    if (!offer.empty() && it->token == offer) {
      ChosenFile f = std::move(*it);
      chosen.erase(it);
      return f;
    }
  }
  return std::nullopt;
}
void GtkDesktop::Impl::serve_scheme(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  http::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr && *method != '\0' ? method : "GET";
  std::string target = is_ours(uri) ? uri.substr(kOrigin.size()) : std::string();
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  std::string error;
  bool parsed = is_ours(uri) && http::Request::parse_target(target, req, &error);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.header.add(name, value);
  }
  if (from_another_origin(req.header)) {
    // Refused before the body is read or a handler runs: a foreign frame neither reads a reply
    // nor sets off what a route does.
    g_object_ref(request);
    bool head_only = req.method == "HEAD";
    base::Result<void> started = requests.spawn([this, request, head_only] {
      SchemeWriter writer(*this, request, head_only);
      writer.header().set("Content-Type", "text/plain; charset=utf-8");
      writer.write_header(403);
      (void)writer.write("403 forbidden: not a page of this program\n");
    });
    if (!started) fail_request(request, started.error().text().c_str());
    return;
  }
  // A request that names a chosen file takes the file as its body, whatever else the page sent;
  // the offer is used up by this request, whatever its outcome.
  bool names_chosen = req.header.has(kChosenFileHeader);
  std::optional<ChosenFile> chosen_file;
  if (names_chosen) {
    chosen_file = take_chosen(req.header.get(kChosenFileHeader));
    req.header.del(kChosenFileHeader);
  }
  // The body is read on the request's own thread, never on the main one: a large file the page
  // sends neither freezes the window nor, for a route that reads its body as it arrives, sits
  // in memory whole.
  std::shared_ptr<GInputStream> body(names_chosen ? nullptr : webkit_uri_scheme_request_get_http_body(request),
                                     [](GInputStream* b) {
                                       if (b != nullptr) g_object_unref(b);
                                     });
  g_object_ref(request);
  bool head_only = req.method == "HEAD";
  auto handler = options.asset_handler;
  bool stream = parsed && body && options.asset_streams_body && options.asset_streams_body(req);
  base::Result<void> started =
      requests.spawn([this, request, head_only, handler, parsed, error, body, stream, names_chosen,
                      chosen_file = std::move(chosen_file), req = std::move(req)]() mutable {
        SchemeWriter writer(*this, request, head_only);
        if (names_chosen) {
          if (!take_chosen_body(writer, req, chosen_file, parsed, options)) return;
        } else if (body && stream) {
          req.body_reader = std::make_shared<StreamBodyReader>(body);
        } else if (body) {
          auto whole = StreamBodyReader(body).read_all();
          if (!whole) {
            writer.write_header(400);
            (void)writer.write(whole.error().text() + "\n");
            return;
          }
          req.body = std::move(*whole);
        }
        if (!parsed) {
          writer.write_header(error.empty() ? 404 : 400);
          (void)writer.write(error.empty() ? "404 page not found\n" : error + "\n");
          return;
        }
        if (!handler) {
          writer.write_header(404);
          (void)writer.write("404 page not found\n");
          return;
        }
        try {
          handler(req, writer);
        } catch (const std::exception& e) {
          if (!writer.wrote_header()) writer.write_header(500);
          (void)writer.write(e.what());
        } catch (...) {
          if (!writer.wrote_header()) writer.write_header(500);
        }
      });
  if (!started) fail_request(request, started.error().text().c_str());
}

}  // namespace shell
