/*
 * Loads application bundles, checks the archive's signature against the trust root and reads the
 * name and version out of the header token. Verification comes in two forms that rely on the same
 * offsets: check_application_signature works on a complete buffer, while BundleChecker takes
 * pieces, hashing the archive as it passes. extract_application_metadata is the second form fed
 * with a single piece. check_and_open_zip_fs chains reading, verifying and opening, stopping at
 * the first error, and check_and_open_application_fs goes there unless a folder is given instead.
 */
#include "launcher/bundles/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "crypto/rsa.h"
#include "launcher/trust/trust_root.h"
#include "launcher/bundles/zipfs.h"
#include "net/http/dir_file_system.h"

namespace launcher {

namespace {

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the run of digits that starts at `pos`, or `pos` when there is none.
std::size_t digits_end(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  return pos;
}

// match_token passes only non-empty runs of digits, so the failure left is a value above
// 9223372036854775807. Leading zeros are accepted: "007" gives 7.
std::optional<std::int64_t> to_int64(std::string_view digits) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Matches "^(\w+)_(\d+)_(\d+)_(\d+)(?:_(\w+))?$" the way a backtracking matcher does. Every
// character of a match is a word character. With the name fixed, the rest matches in only
// one way (a run of digits followed by "_" cannot be cut shorter), so trying the name lengths
// from the longest down finds the leftmost-first match.
std::optional<appMeta> match_token(std::string_view token) {
  for (char c : token) {
    if (!is_word(c)) return std::nullopt;
  }
  // The test runs before the decrement, so the body sees size - 1 down to 1: an empty name is
  // never tried, and an empty token skips the loop. For "portal_4_2_1_rc2" the underscores at 12,
  // 10 and 8 fail because a number would have to start at "rc2"; the one at 6 leaves 4, 2, 1 and
  // the tag "rc2".
  for (std::size_t name_len = token.size(); name_len-- > 1;) {
    if (token[name_len] != '_') continue;
    std::size_t pos = name_len + 1;
    std::string_view numbers[3];
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      if (i > 0) {
        if (pos >= token.size() || token[pos] != '_') {
          ok = false;
          break;
        }
        ++pos;
      }
      std::size_t end = digits_end(token, pos);
      if (end == pos) ok = false;
      numbers[i] = token.substr(pos, end - pos);
      pos = end;
    }
    if (!ok) continue;
    std::string_view release;
    if (pos == token.size()) {
      // no release tag
    } else if (token[pos] == '_' && pos + 1 < token.size()) {
      release = token.substr(pos + 1);
    } else {
      // Reached when the third number runs into a letter ("a_1_2_3rc") or only a bare "_" follows
      // it ("a_1_2_3_"). A shorter name may still match, so the search goes on.
      continue;
    }
    appMeta meta;
    meta.name = std::string(token.substr(0, name_len));
    auto major = to_int64(numbers[0]);
    auto minor = to_int64(numbers[1]);
    auto patch = to_int64(numbers[2]);
    // A number too large for 64 bits cannot name a version.
    if (!major || !minor || !patch) return std::nullopt;
    meta.version = IVersion{*major, *minor, *patch, std::string(release)};
    return meta;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::shared_ptr<std::string>> read_bundle_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errno_error("open", path, errno));
  auto data = std::make_shared<std::string>();
  struct stat st {};
  std::size_t expected = 0;
  // When fstat fails, or the path is no regular file, the expected size stays 0 and the whole
  // content arrives through the spill buffer.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  // The size is known up front for a regular file: read into place, then look for more in case
  // the file grew meanwhile.
  data->resize(expected);
  std::size_t done = 0;
  char spill[1 << 16];
  for (;;) {
    // Once the expected bytes are in, done equals data->size(), and each append keeps them equal,
    // so reading never returns to the in-place branch.
    bool in_place = done < data->size();
    ssize_t n = in_place ? ::read(fd, data->data() + done, data->size() - done) : ::read(fd, spill, sizeof spill);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::fail(base::errno_error("read", path, err));
    }
    if (!in_place) data->append(spill, static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unread zero bytes when the file turned out shorter than fstat reported.
  data->resize(done);
  return data;
}

base::Result<void> check_application_signature(std::string_view data) {
  // Exactly 512 bytes is still too short, since at least one archive byte must follow the
  // signature; 513 is the smallest size accepted. The check also keeps the substr calls below
  // within the data.
  if (data.size() <= kBundleArchiveOffset) {
    return base::fail_code(std::string(kNotAnApplication), std::string(kNotAnApplication));
  }
  return verify_signed_by_root(data.substr(kBundleArchiveOffset),
                               crypto::bytes_of(data.substr(kBundleHeaderSize, kBundleSignatureSize)));
}

base::Result<appMeta> extract_application_metadata(std::string_view data) {
  BundleChecker checker;
  checker.update(data);
  return checker.finish();
}

void BundleChecker::update(std::string_view piece) {
  size_ += piece.size();
  // A piece may straddle the boundary: after 500 bytes, a piece of 100 gives 12 to head_ and 88 to
  // the hash. Piece sizes therefore do not affect the outcome.
  if (head_.size() < kBundleArchiveOffset) {
    std::size_t take = std::min(piece.size(), kBundleArchiveOffset - head_.size());
    head_.append(piece.substr(0, take));
    piece.remove_prefix(take);
  }
  if (!piece.empty()) archive_hash_.update(crypto::bytes_of(piece));
}

base::Result<appMeta> BundleChecker::finish() {
  // Passing this check means head_ holds its full 512 bytes, so the slices below are complete.
  if (size_ <= kBundleArchiveOffset) {
    return base::fail_code(std::string(kNotAnApplication), std::string(kNotAnApplication));
  }
  crypto::Bytes digest = archive_hash_.finish();
  std::string_view signature = std::string_view(head_).substr(kBundleHeaderSize, kBundleSignatureSize);
  if (auto ok = verify_digest_signed_by_root(digest, crypto::bytes_of(signature)); !ok) return base::fail(ok.error());
  std::string_view header = std::string_view(head_).substr(0, kBundleHeaderSize);
  // Without a blank, find returns npos and substr keeps all 256 bytes.
  std::string_view token = header.substr(0, header.find(' '));
  auto meta = match_token(token);
  if (!meta) return base::fail_code(std::string(kBadAppMeta), std::string(kBadAppMeta));
  return std::move(*meta);
}

base::Result<std::shared_ptr<http::FileSystem>> check_and_open_zip_fs(const std::string& path) {
  auto data = read_bundle_file(path);
  if (!data) return base::fail(data.error());
  if (auto ok = check_application_signature(**data); !ok) return base::fail(ok.error());
  std::string_view archive = std::string_view(**data).substr(kBundleArchiveOffset);
  // The archive is a view into the loaded string, so the owning pointer is handed over with it.
  return open_zip_fs_reader("Varnic.zip", std::shared_ptr<const void>(*data), archive);
}

base::Result<std::shared_ptr<http::FileSystem>> check_and_open_application_fs(const std::string& path,
                                                                              const std::string& override_dir) {
  std::fputs("DEBUG: checkAndOpenApplicationFS\n", stderr);
  if (!override_dir.empty()) {
    std::fprintf(stderr, "OVERRIDE: Serving application files from: %s\n", override_dir.c_str());
    return std::shared_ptr<http::FileSystem>(std::make_shared<http::DirFileSystem>(override_dir));
  }
  return check_and_open_zip_fs(path);
}

}  // namespace launcher
