/*
 * Answers a request path with a file or folder from a FileSystem. serve_files() cleans and opens
 * the path, redirects when the trailing slash does not fit what was opened, then sends an index, a
 * listing or the file itself. For content, serve_content() settles the conditional headers, then
 * the type, then the byte range, since each of these can end the reply or set headers that must
 * stand before the status is written. The steps share the File's position and the writer's header
 * map, so sniffing has to rewind before the body is copied.
 */
#include "net/http/file_server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "net/http/content_type.h"
#include "net/http/http_date.h"
#include "net/http/url.h"

namespace http {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kSniffLen = 512;
// One buffer of this size is reused for a whole body, so a large file costs no more memory than a
// small one.
constexpr std::size_t kCopyChunk = 32 * 1024;

// A default time_point is FileInfo's mark for an unknown time. Without this check it would be sent
// or compared as the start of 1970.
bool time_known(Clock::time_point t) { return t != Clock::time_point{}; }

// Only the error's code picks the reply; its text is not sent to the client.
void serve_error(ResponseWriter& w, const base::Error& err) {
  if (base::has_code(err, kErrNotExist)) {
    write_error(w, "404 page not found", 404);
  } else if (base::has_code(err, kErrPermission)) {
    write_error(w, "403 Forbidden", 403);
  } else {
    write_error(w, "500 Internal Server Error", 500);
  }
}

// The last element of a "/"-separated path, trailing slashes ignored.
std::string base_name(std::string_view p) {
  // An empty path gives "." and one made of slashes gives "/"; serve_files() turns both into an
  // empty name for its "../" redirect.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Scans from the back so the last dot wins: "a.tar.gz" gives ".gz". A slash stops the scan, so
// "/v1.2/readme" gives "" and not ".2/readme".
std::string extension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return {};
}

// The client resolves a relative Location against the URL it asked for. That resolution drops the
// old query, so it is put back here: "docs/" with the query "x=1" becomes "docs/?x=1".
void local_redirect(ResponseWriter& w, const Request& req, std::string location) {
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  w.header().set("Location", std::move(location));
  w.write_header(301);
}

void set_last_modified(ResponseWriter& w, Clock::time_point mod_time) {
  if (time_known(mod_time)) w.header().set("Last-Modified", format_http_date(mod_time));
}

bool is_get_or_head(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// Whether the client's copy, dated by If-Modified-Since, is still current.
bool not_modified_since(const Request& req, Clock::time_point mod_time) {
  if (!is_get_or_head(req) || !time_known(mod_time)) return false;
  std::string ims = req.header.get("If-Modified-Since");
  if (ims.empty()) return false;
  // An unreadable date counts as absent. A file changed at 10:00:05.7 was sent as 10:00:05, so
  // without the floor below it would look newer than the client's copy every time.
  auto since = parse_http_date(ims);
  if (!since) return false;
  // The header carries whole seconds only.
  return std::chrono::floor<std::chrono::seconds>(mod_time) <= *since;
}

// A 304 has no body, so headers describing one are removed, and this must come before
// write_header().
void write_not_modified(ResponseWriter& w) {
  Header& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  w.write_header(304);
}

// Handles the conditional headers; true when the reply is complete. An entity tag is never
// sent, so If-None-Match can only hold for "*", and when it is present it replaces the date
// comparison.
bool answer_preconditions(const Request& req, ResponseWriter& w, Clock::time_point mod_time) {
  std::string inm = req.header.get("If-None-Match");
  if (!inm.empty()) {
    if (inm.find('*') != std::string::npos) {
      // The file has been opened by now, so "*" holds: a reader is told its copy stands, while any
      // other method fails its precondition.
      if (is_get_or_head(req)) {
        write_not_modified(w);
      } else {
        w.write_header(412);
      }
      return true;
    }
    return false;
  }
  if (not_modified_since(req, mod_time)) {
    write_not_modified(w);
    return true;
  }
  return false;
}

// The Range header to honour: dropped when an If-Range names another version.
std::string effective_range(const Request& req, Clock::time_point mod_time) {
  std::string range = req.header.get("Range");
  if (range.empty() || !is_get_or_head(req)) return range;
  std::string if_range = req.header.get("If-Range");
  if (if_range.empty()) return range;
  // An entity tag, strong or weak, has nothing to match here, so the range is dropped and the
  // whole file is sent.
  if (if_range.starts_with('"') || if_range.starts_with("W/")) return {};
  if (!time_known(mod_time)) return {};
  auto t = parse_http_date(if_range);
  // The times must be equal, not just "no newer": a file replaced by an older one is another
  // version too, and its bytes must not be joined to the part the client holds.
  if (!t || *t != std::chrono::floor<std::chrono::seconds>(mod_time)) return {};
  return range;
}

// A first offset and a count, clipped to the file so that start + length never passes its size.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// no_overlap is kept apart from invalid because serve_content() forgives it for an empty file and
// otherwise reports the size.
enum class RangeError { none, invalid, no_overlap };

// The whole text must be a number that fits: "5x" and an overflowing value both fail. A minus sign
// is accepted, so callers check for negatives themselves.
std::optional<std::int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Appends the usable ranges to `out` in the order asked. For a size of 10, "bytes=2-5" gives start
// 2, length 4; "bytes=7-" gives 7 and 3; "bytes=-4" gives 6 and 4; "bytes=12-" gives no_overlap.
// An empty header leaves `out` empty, which stands for the whole file. After invalid, `out` may
// hold earlier ranges and must not be used.
RangeError parse_ranges(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeError::none;
  constexpr std::string_view kUnit = "bytes=";
  if (!s.starts_with(kUnit)) return RangeError::invalid;
  s.remove_prefix(kUnit.size());
  bool no_overlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view item = base::trim(s.substr(0, comma));
    // Empty list items are skipped, so "bytes=0-1,,4-5" is accepted.
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeError::invalid;
      std::string_view first = base::trim(item.substr(0, dash));
      std::string_view last = base::trim(item.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-n": the last n bytes.
        if (last.empty() || last.front() == '-') return RangeError::invalid;
        auto n = parse_int(last);
        if (!n || *n < 0) return RangeError::invalid;
        // Asking for the last 50 bytes of a 10-byte file gives all 10, and the start cannot go
        // below 0.
        std::int64_t count = std::min(*n, size);
        r.start = size - count;
        r.length = count;
        out.push_back(r);
      } else {
        auto start = parse_int(first);
        if (!start || *start < 0) return RangeError::invalid;
        if (*start >= size) {
          // Only noted, since another item in the list may still overlap.
          no_overlap = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parse_int(last);
            if (!end || r.start > *end) return RangeError::invalid;
            // The end is inclusive, hence the + 1: "2-99" of 10 bytes gives 9 - 2 + 1 = 8.
            // Clipping first also keeps the sum from overflowing for a huge end.
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeError::no_overlap;
  return RangeError::none;
}

// Reads until `buf` is full or the file ends.
base::Result<std::size_t> read_full(File& f, char* buf, std::size_t n) {
  // A single read() may give fewer bytes than asked, so only 0 counts as the end. A short total is
  // a normal result, not an error.
  std::size_t got = 0;
  while (got < n) {
    auto r = f.read(buf + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

// Copies from the current position, which the caller must have set. The status is already out, so
// a failure can only stop the copy.
void copy_body(File& f, ResponseWriter& w, std::int64_t count) {
  std::string buf(kCopyChunk, '\0');
  while (count > 0) {
    // The last chunk asks only for what is left, so a range does not run past its end: 70000 bytes
    // go as 32768, 32768 and 4464.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(count, kCopyChunk));
    auto got = f.read(buf.data(), want);
    if (!got || *got == 0) return;  // the door sees the short body and drops the connection
    if (!w.write(std::string_view(buf.data(), *got))) return;
    count -= static_cast<std::int64_t>(*got);
  }
}

void serve_content(Request& req, ResponseWriter& w, const FileInfo& info, File& f) {
  // Set before the preconditions so that a 304 carries the date too.
  set_last_modified(w, info.mod_time);
  if (answer_preconditions(req, w, info.mod_time)) return;
  std::string range_header = effective_range(req, info.mod_time);

  Header& h = w.header();
  // A type that is already set wins, and the file is then not sniffed.
  if (!h.has("Content-Type")) {
    std::string type(type_by_extension(extension(info.name)));
    if (type.empty()) {
      std::array<char, kSniffLen> buf{};
      auto n = read_full(f, buf.data(), buf.size());
      type = detect_content_type(std::string_view(buf.data(), n ? *n : 0));
      // Sniffing moved the position; without the rewind a full body would lack its first bytes.
      if (!f.seek(0, Whence::start)) {
        write_error(w, "seeker can't seek", 500);
        return;
      }
    }
    h.set("Content-Type", std::move(type));
  }

  const std::int64_t size = info.size;
  std::vector<ByteRange> ranges;
  switch (parse_ranges(range_header, size, ranges)) {
    case RangeError::none:
      break;
    case RangeError::no_overlap:
      if (size == 0) {
        // Some clients send a range with every request; an empty file is simply sent.
        ranges.clear();
        break;
      }
      h.set("Content-Range", "bytes */" + std::to_string(size));
      write_error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::invalid:
      write_error(w, "invalid range", 416);
      return;
  }
  std::int64_t total = 0;
  for (const ByteRange& r : ranges) total += r.length;
  // Several ranges, or ranges adding up to more than the file, get the whole file.
  if (ranges.size() > 1 || total > size) ranges.clear();

  int status = 200;
  std::int64_t send = size;
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    // The seek comes before the 206 headers, so a failure can still become an error reply. A file
    // that can only return to its start fails here for any other offset.
    if (auto pos = f.seek(r.start, Whence::start); !pos) {
      write_error(w, pos.error().text(), 416);
      return;
    }
    send = r.length;
    status = 206;
    // The header names the last byte, not the one after it: start 2 with length 4 in 10 bytes
    // reads "bytes 2-5/10".
    h.set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                               std::to_string(r.start + r.length - 1) + "/" +
                               std::to_string(size));
  }
  h.set("Accept-Ranges", "bytes");
  // The size counts the file's own bytes; with an encoding set, the length on the wire may differ,
  // so none is promised.
  if (h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(send));
  w.write_header(status);
  if (req.method != "HEAD") copy_body(f, w, send);
}

// A listed name as a relative link: a ':' in it must not read as a scheme.
std::string entry_href(std::string_view name) {
  std::string href = escape_path(name);
  // Only a colon before the first "/" could end a scheme, so later ones need no "./".
  std::string_view first = std::string_view(name).substr(0, name.find('/'));
  if (first.find(':') != std::string_view::npos) href = "./" + href;
  return href;
}

void list_dir(ResponseWriter& w, File& dir) {
  auto entries = dir.read_dir();
  if (!entries) {
    write_error(w, "Error reading directory", 500);
    return;
  }
  // read_dir() gives no fixed order. Names compare by byte, so "B.txt" comes before "a.txt".
  std::sort(entries->begin(), entries->end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FileInfo& e : *entries) {
    std::string name = e.name;
    // The slash makes the link lead straight to the folder, without a redirect.
    if (e.is_dir) name += "/";
    body += "<a href=\"" + entry_href(name) + "\">" + html_escape(name) + "</a>\n";
  }
  body += "</pre>\n";
  (void)w.write(body);
}

void close_quietly(std::unique_ptr<File>& f) {
  if (f) (void)f->close();
}

}  // namespace

void serve_files(FileSystem& fs, Request& req, ResponseWriter& w) {
  std::string url = req.path;
  if (!url.starts_with('/')) url.insert(url.begin(), '/');
  // The redirect checks below use `url`, because cleaning may change the trailing slash they look
  // at; opening uses `name`.
  const std::string name = clean_path(url);

  // "./" turns "/docs/index.html" into "/docs/", which serves the same file. The index is later
  // opened by name, without passing this check, so there is no loop.
  if (url.ends_with("/index.html")) {
    local_redirect(w, req, "./");
    return;
  }

  auto opened = fs.open(name);
  if (!opened) {
    serve_error(w, opened.error());
    return;
  }
  std::unique_ptr<File> file = std::move(*opened);
  auto info = file->stat();
  if (!info) {
    serve_error(w, info.error());
    close_quietly(file);
    return;
  }

  // Without the slash, the relative links of a listing at "/docs" would resolve against "/"
  // instead of "/docs/".
  if (info->is_dir && !url.ends_with('/')) {
    local_redirect(w, req, base_name(url) + "/");
    close_quietly(file);
    return;
  }
  if (!info->is_dir && url.ends_with('/')) {
    std::string base = base_name(url);
    if (base == "/" || base == ".") base.clear();
    // "../b.txt" seen from "/a/b.txt/" resolves to "/a/b.txt".
    local_redirect(w, req, "../" + base);
    close_quietly(file);
    return;
  }

  std::unique_ptr<File> index;
  if (info->is_dir) {
    // Dropping a final slash keeps the root from becoming "//index.html".
    std::string index_name = (name.ends_with('/') ? name.substr(0, name.size() - 1) : name) +
                             "/index.html";
    // An index that cannot be opened or examined is no error: the folder is listed instead.
    if (auto f = fs.open(index_name)) {
      if (auto st = (*f)->stat()) {
        index = std::move(*f);
        // From here `info` describes the index, so its size and time are served; `file` is still
        // the folder and is closed at the end.
        info = std::move(st);
      } else {
        (void)(*f)->close();
      }
    }
  }

  if (index) {
    serve_content(req, w, *info, *index);
    close_quietly(index);
  } else if (info->is_dir) {
    if (not_modified_since(req, info->mod_time)) {
      write_not_modified(w);
    } else {
      set_last_modified(w, info->mod_time);
      list_dir(w, *file);
    }
  } else {
    serve_content(req, w, *info, *file);
  }
  close_quietly(file);
}

// Copies of the handler share one FileSystem, which may be called from many threads at once; the
// rest of the state is local to each call.
Handler file_server(std::shared_ptr<FileSystem> fs) {
  return [fs = std::move(fs)](Request& req, ResponseWriter& w) { serve_files(*fs, req, w); };
}

}  // namespace http
