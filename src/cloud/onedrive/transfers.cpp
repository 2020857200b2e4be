// Uploads of local files (whole, as a replacement, through an upload session) and the
// download of an item's content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "cloud/onedrive/client.h"
#include "cloud/onedrive/service_support.h"
#include "net/http/content_type.h"

namespace onedrive {

using detail::fetch;
using detail::items_path;
using detail::segment;
using detail::status_line;

namespace {

// 4,194,304 bytes; a file of exactly this size is still accepted.
constexpr std::int64_t kSimpleUploadLimit = 4 * 1024 * 1024;
// 62,914,560 bytes, which is 192 times kSplitUnit, so the largest chunk also passes the
// multiple-of-unit test.
constexpr std::int64_t kSplitLimit = 60 * 1024 * 1024;
// 327,680 bytes. The service takes the chunks of a session only in multiples of this, except for
// the last one.
constexpr std::int64_t kSplitUnit = 320 * 1024;

constexpr std::string_view kParentMissing =
    "Please provide the destination, i.e. the ID of the parent folder for this new item.";
constexpr std::string_view kLocalPathMissing = "Please provide the path to the file on local.";
constexpr std::string_view kNotAFile = "Only file is allowed to be uploaded here.";

// Takes the error number as an argument, so that callers read errno before the string building
// here can change it. The text looks like "open /tmp/a.txt: No such file or directory".
base::Error os_error(std::string_view op, std::string_view path, int err) {
  return base::Error(std::string(op) + " " + std::string(path) + ": " + std::generic_category().message(err));
}

// An open local file, closed on every way out.
class LocalFile {
 public:
  // A copy would hold the same descriptor, and both destructors would close it.
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  // Leaves -1 behind, so the destructor of the moved-from object closes nothing. open() depends on
  // this when it moves its local object into the result.
  LocalFile(LocalFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), st_(o.st_) {}
  ~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `path` and reads its status.
  static base::Result<LocalFile> open(std::string_view path) {
    std::string p(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("open", p, errno));
    // From here on `f` owns the descriptor, so a failing fstat still closes it. The error is built
    // before `f` is destroyed, so the close cannot disturb errno.
    LocalFile f(fd, p);
    if (::fstat(fd, &f.st_) != 0) return std::unexpected(os_error("stat", p, errno));
    return f;
  }

  // Needed because opening a directory read-only succeeds; the mistake would otherwise show only
  // at the first read.
  bool is_directory() const { return S_ISDIR(st_.st_mode); }
  // The size at the moment of opening. It is not refreshed, and the read methods use it or are
  // checked against it to notice a file that shrank.
  std::int64_t size() const { return static_cast<std::int64_t>(st_.st_size); }
  // Only the last component goes to the service: "/home/u/a.txt" gives "a.txt".
  std::string base_name() const { return std::filesystem::path(path_).filename().string(); }

  // Fills `buf` from `offset` on, up to its size or the end of the file; gives the count.
  base::Result<std::size_t> read_at(std::int64_t offset, std::span<char> buf) const {
    std::size_t got = 0;
    // One pread may give fewer bytes than asked for, so the loop goes on until the buffer is full
    // or the file ends. pread takes its own offset and leaves the file position alone, so calls do
    // not depend on each other.
    while (got < buf.size()) {
      ssize_t n =
          ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
      // A signal interrupted the call before it read anything; the same range is simply asked for
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error("read", path_, errno));
      // End of file. This is not an error here: callers compare the count with what they wanted.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  // The whole file, which must not have changed size since it was opened.
  base::Result<std::string> read_all() const {
    std::string data(static_cast<std::size_t>(size()), '\0');
    auto n = read_at(0, data);
    if (!n) return std::unexpected(n.error());
    // A short count means the file shrank after it was opened. Sending the rest would upload the
    // zero bytes the buffer was filled with.
    if (*n != data.size()) return std::unexpected(base::Error("read " + path_ + ": file changed while reading"));
    return data;
  }

 private:
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  struct stat st_ {};
};

// Opens a file for a whole-file upload: a regular file of at most 4 MiB.
base::Result<LocalFile> open_small_file(std::string_view path) {
  auto file = LocalFile::open(path);
  if (!file) return std::unexpected(file.error());
  // Tested before the size, because a directory has a size of its own that could well be under the
  // limit.
  if (file->is_directory()) return base::fail(std::string(kNotAFile));
  if (file->size() > kSimpleUploadLimit) {
    return base::fail("Only file with size less than or equal to 4MB is allowed to be uploaded here.");
  }
  return file;
}

// The type comes from the leading bytes of the content, not from the file's extension.
std::string detected_type(std::string_view content) { return std::string(http::content_type_by_signature(content)); }

}  // namespace

base::Result<DriveItem> DriveItemsService::upload_new_file(const MaybeContext& ctx, std::string_view drive_id,
                                                           std::string_view destination_parent_folder_id,
                                                           std::string_view local_file_path) const {
  if (destination_parent_folder_id.empty()) return base::fail(std::string(kParentMissing));
  if (local_file_path.empty()) return base::fail(std::string(kLocalPathMissing));
  auto file = open_small_file(local_file_path);
  if (!file) return std::unexpected(file.error());
  // The colons switch from an item id to a path relative to it:
  // "me/drive/items/PARENT:/a.txt:/content". The name is escaped as a segment, so a "?" or "/" in
  // it cannot end the path early, while the query string is added unescaped on purpose. It makes
  // the service rename the new file when the name is taken.
  std::string path = items_path(drive_id, segment(destination_parent_folder_id) + ":/" + segment(file->base_name()) +
                                              ":/content?@microsoft.graph.conflictBehavior=rename");
  auto content = file->read_all();
  if (!content) return std::unexpected(content.error());
  // Has to come before the request is built, since the content is moved away there. detected_type
  // returns its own string, which does not refer to the content.
  std::string type = detected_type(*content);
  return fetch<DriveItem>(client_, ctx, client_.new_file_upload_request(path, type, std::move(*content)));
}

base::Result<DriveItem> DriveItemsService::upload_to_replace_file(const MaybeContext& ctx, std::string_view drive_id,
                                                                  std::string_view local_file_path,
                                                                  std::string_view item_id) const {
  if (local_file_path.empty()) return base::fail(std::string(kLocalPathMissing));
  if (item_id.empty()) return base::fail("Please provide the id of the existing item to replace.");
  auto file = open_small_file(local_file_path);
  if (!file) return std::unexpected(file.error());
  std::string path = items_path(drive_id, segment(item_id) + "/content");
  // The local file is read and its type found before the service is asked about the item, so a
  // local failure sends nothing.
  auto content = file->read_all();
  if (!content) return std::unexpected(content.error());
  std::string type = detected_type(*content);
  auto existing = get(ctx, item_id);
  if (!existing) return std::unexpected(existing.error());
  // A folder has no `file` record. This test must also stay ahead of the next one, which reads the
  // MIME type through the optional.
  if (!existing->file) return base::fail("It's prohibited to replace a drive item which is not a file.");
  if (existing->file->mime_type != type) {
    return base::fail("It's prohibited to replace a file with MIME Type " + base::quote(existing->file->mime_type) +
                      " which is not the same type as the uploaded file with MEME Type " + base::quote(type) + ".");
  }
  return fetch<DriveItem>(client_, ctx, client_.new_file_upload_request(path, type, std::move(*content)));
}

SessionUploadResult DriveItemsService::upload_new_file_large(const MaybeContext& ctx, std::string_view drive_id,
                                                             std::string_view destination_parent_folder_id,
                                                             std::string_view local_file_path,
                                                             std::int64_t size_per_split) const {
  // Every early way out gives a result without an item. Only the end of the method can return an
  // item.
  auto failed = [](base::Error e) { return SessionUploadResult{std::nullopt, std::move(e)}; };
  if (destination_parent_folder_id.empty()) return failed(base::Error(std::string(kParentMissing)));
  if (local_file_path.empty()) return failed(base::Error(std::string(kLocalPathMissing)));
  auto file = LocalFile::open(local_file_path);
  if (!file) return failed(file.error());
  if (file->is_directory()) return failed(base::Error(std::string(kNotAFile)));
  const std::int64_t size = file->size();
  // An empty file would make no chunk at all (or a chunk size of zero); the service could
  // never complete such a session.
  if (size == 0) {
    return failed(base::Error("Only file with size greater than 0 is allowed to be uploaded in an upload session"));
  }
  // 0 asks for the whole file as a single chunk and is replaced by the file size further down. The
  // checks in between must still see the 0, because the single chunk has its own limit of 60 MiB
  // on the file.
  std::int64_t split = size_per_split;
  if (split != 0) {
    if (split < 0) return failed(base::Error("Size per split must be a positive number"));
    if (split > kSplitLimit) return failed(base::Error("Size per split must be lesser than 60MiB"));
  } else if (size > kSplitLimit) {
    return failed(
        base::Error("Only file with size less than or equal to 60MiB is allowed to be uploaded in a single split"));
  }
  // A split of 0 passes, as 0 % 327,680 is 0, so a file sent as one chunk need not be a multiple.
  // A split of 1,000,000 is refused: it leaves a remainder of 16,960.
  if (split % kSplitUnit != 0) {
    return failed(base::Error("Size per split should be a multiple of 320 KiB (327,680 bytes)"));
  }

  // Addresses the new file by name below its parent, with the same colon form as in
  // upload_new_file. The conflict rule goes into the body here, not into a query string.
  std::string rest =
      segment(destination_parent_folder_id) + ":/" + segment(file->base_name()) + ":/createUploadSession";
  NewUploadSessionBody body{NewUploadSessionCreationRequest{"rename"}, false};
  auto session = fetch<NewUploadSessionCreationResponse>(client_, ctx,
                                                         client_.new_request("POST", items_path(drive_id, rest), body));
  if (!session) {
    // The text gets a prefix to tell this step from a failing chunk, and the first error stays
    // attached as the cause.
    return failed(base::Error("session creation failed " + session.error().text()).with_cause(session.error()));
  }

  // Without this the loop below would never advance its offset. The size is known to be above 0
  // here, so the split is too.
  if (split == 0) split = size;
  // A file smaller than one split needs no more than its own size.
  std::string buffer(static_cast<std::size_t>(std::min(split, size)), '\0');
  // One record takes the answer to each chunk. Only the answer to the last chunk carries the
  // finished item, so it is read after the loop.
  UploadSessionUploadResponse answer;
  // Chunks go out one at a time and in order. With 1,000,000 bytes and a split of 327,680 the
  // offsets are 0, 327,680, 655,360 and 983,040, and the last chunk has 16,960 bytes.
  for (std::int64_t offset = 0; offset < size; offset += split) {
    std::size_t want = static_cast<std::size_t>(std::min(split, size - offset));
    auto got = file->read_at(offset, std::span<char>(buffer.data(), want));
    if (!got) return failed(got.error());
    if (*got != want)
      return failed(base::Error("read " + std::string(local_file_path) + ": file changed while reading"));
    // The session's address is pre-authenticated: chunks go out without the account's token.
    auto req = client_.new_session_file_upload_request(session->upload_url, offset, size,
                                                       std::string_view(buffer.data(), want));
    if (!req) return failed(req.error());
    auto sent = client_.do_request(ctx, std::move(*req), true, answer);
    if (!sent) return failed(sent.error());
  }
  // The cast keeps the item part of the answer and drops the session's own two members.
  SessionUploadResult out{static_cast<DriveItem>(answer), std::nullopt};
  // All chunks were accepted, yet no finished item came back. The result then holds both an item
  // and an error, so callers must test the error and not rely on the presence of an item.
  if (out.item->id.empty()) {
    out.error =
        base::Error("something went wrong. file upload incomplete. consider upload the file in a step-by-step manner");
  }
  return out;
}

base::Result<std::string> DriveItemsService::download_item(const MaybeContext& ctx, const DriveItem& item) const {
  // Checked first because the context is dereferenced below when the request is filled in by hand.
  if (!ctx) return base::fail("context must be non-nil");
  std::string url = item.download_url;
  // An item that already carries its address saves a request; otherwise it is fetched again, which
  // needs item.id to be set.
  if (url.empty()) {
    auto fresh = get(ctx, item.id);
    if (!fresh) return std::unexpected(fresh.error());
    url = fresh->download_url;
  }
  http::ClientRequest req;
  req.url = url;
  req.context = *ctx;
  // Download addresses are pre-authenticated and may lie on another host: no token goes there.
  auto res = client_.send_plain(req);
  if (!res) return std::unexpected(res.error());
  // Only 200 counts as success; any other status is treated as an error answer. The body is moved
  // out, so it must not be read after this.
  if (res->status == 200) return std::move(res->body);
  auto value = base::json::first_value(res->body);
  if (!value) return std::unexpected(value.error());
  ErrorResponse response;
  auto decoded = base::json::decode(*value, response);
  if (!decoded) return std::unexpected(decoded.error());
  // The service's own code and message are preferred, joined as "code: message".
  if (response.error) return base::fail(response.error->code + ": " + response.error->message);
  // The JSON held no error record, so status and raw body have to do: a 404 with the body {} gives
  // "404 Not Found: {}".
  return base::fail(status_line(res->status) + ": " + res->body);
}

}  // namespace onedrive
