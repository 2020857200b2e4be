/*
 * Reads application bundles, checks their signature, takes the name and version from their header,
 * opens their archive and installs them in the cache. A bundle is a fixed-size header, a signature
 * and, from kBundleArchiveOffset on, a zip archive. Metadata and archive are used only after
 * check_application_signature has passed, while install_bundle takes the metadata and bytes it is
 * given as they are. Installing runs under one process-wide mutex, which lock_bundle_files also
 * hands to callers.
 */
#include "launcher/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "crypto/rsa.h"
#include "launcher/meta_cache.h"
#include "launcher/varnic_connect.h"
#include "launcher/zipfs.h"
#include "net/http/dir_file_system.h"

namespace launcher {

namespace {

// A view, not a copy: the text must outlive it.
crypto::ByteView bytes_of(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Compares ASCII ranges by hand, so neither the locale nor a negative char value can change the
// result.
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the run of digits that starts at `pos`, or `pos` when there is none.
std::size_t digits_end(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  return pos;
}

// The whole text must be digits that fit: empty text and 9223372036854775808 give nullopt, and
// "007" gives 7.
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
  // The test runs before the decrement, so the body sees lengths from size - 1 down to 1 and a
  // name is never empty. In "app_1_2_3_4" the lengths 9 and 7 leave too few numbers, and 5
  // matches: name "app_1", version 2.3.4, no release tag.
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
      // The tag needs at least one character, so "app_1_2_3_" does not match; it may hold further
      // underscores.
      release = token.substr(pos + 1);
    } else {
      continue;
    }
    appMeta meta;
    meta.Name = std::string(token.substr(0, name_len));
    // Converted only once the shape fits. A number that is too large ends the search instead of
    // trying a shorter name.
    auto major = to_int64(numbers[0]);
    auto minor = to_int64(numbers[1]);
    auto patch = to_int64(numbers[2]);
    // A number too large for 64 bits cannot name a version.
    if (!major || !minor || !patch) return std::nullopt;
    meta.Version = IVersion{*major, *minor, *patch, std::string(release)};
    return meta;
  }
  return std::nullopt;
}

// Takes the error number as an argument because later calls, such as close, may overwrite errno.
base::Error errno_error(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

// The text comes back in a shared pointer so that an opened archive can keep it alive without
// copying it.
base::Result<std::shared_ptr<std::string>> read_bundle_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(errno_error("open", path, errno));
  auto data = std::make_shared<std::string>();
  struct stat st {};
  std::size_t expected = 0;
  // For a pipe, or a file that reports size 0, `expected` stays 0 and everything arrives through
  // the spill buffer.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  // The size is known up front for a regular file: read into place, then look for more in case
  // the file grew meanwhile.
  data->resize(expected);
  std::size_t done = 0;
  char spill[1 << 16];
  for (;;) {
    // `done` never exceeds the size, and once the expected part is full the two stay equal. A file
    // of 100 bytes is read into place, then one more read goes to `spill`: 0 bytes ends the loop,
    // while 20 bytes are appended and both become 120.
    bool in_place = done < data->size();
    ssize_t n = in_place ? ::read(fd, data->data() + done, data->size() - done) : ::read(fd, spill, sizeof spill);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::fail(errno_error("read", path, err));
    }
    if (!in_place) data->append(spill, static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // If the file shrank meanwhile, this cuts off the zero bytes left from the first resize.
  data->resize(done);
  return data;
}

namespace {

// Writes `bytes` to a new temporary file beside `path`, flushes it to disk and renames it over
// `path`. On failure nothing is left behind and `path` is unchanged.
base::Result<void> write_file_replacing(const std::string& path, std::string_view bytes, mode_t mode) {
  // The temporary file sits in the same folder because rename cannot cross file systems. mkostemp
  // replaces the six X characters in place, so `temp` then holds the real name.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(errno_error("create", temp, errno));
  // For use only while `fd` is open, as it closes it. The close and rename failures below clean up
  // by themselves.
  auto fail_with = [&](std::string_view op, int err) -> base::Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return base::fail(errno_error(op, op == "rename" ? path : temp, err));
  };
  // mkostemp creates the file for its owner only; fchmod then sets exactly `mode`, whatever the
  // umask.
  if (::fchmod(fd, mode) != 0) return fail_with("chmod", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave `path` naming an
  // incomplete file.
  if (::fsync(fd) != 0) return fail_with("sync", errno);
  // The descriptor must not be closed again after a failed close, as its number may already belong
  // to another file, so fail_with is not used here.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::fail(errno_error("close", temp, err));
  }
  // The swap is atomic: whoever opens `path` gets the whole old file or the whole new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::fail(errno_error("rename", path, err));
  }
  return {};
}

std::mutex& bundle_files_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The certificate is built into the program, so one that cannot be parsed ends the process instead
// of returning an error.
crypto::Certificate master_certificate() {
  auto block = crypto::pem_decode(master);
  if (!block) base::fatal("error malformed Zandmark public key (bad PEM)");
  auto cert = crypto::Certificate::parse_der(block->bytes);
  if (!cert) base::fatal("error parsing Zandmark certificate: " + cert.error().text());
  return *cert;
}

base::Result<void> check_application_signature(std::string_view data) {
  // Demands at least one byte of archive and also keeps the substr calls below from throwing on
  // short data.
  if (data.size() <= kBundleArchiveOffset) {
    return base::fail_code(std::string(kNotAnApplication), std::string(kNotAnApplication));
  }
  auto key = master_certificate().public_key();
  if (!key) return base::fail(key.error());
  return crypto::verify_pkcs1v15_sha256(*key, bytes_of(data.substr(kBundleArchiveOffset)),
                                        bytes_of(data.substr(kBundleHeaderSize, kBundleSignatureSize)));
}

base::Result<appMeta> extract_application_metadata(std::string_view data) {
  if (auto ok = check_application_signature(data); !ok) return base::fail(ok.error());
  std::string_view header = data.substr(0, kBundleHeaderSize);
  // The token ends at the first space; without one, find gives npos and the whole header is the
  // token.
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
  // `archive` points into the text of `data`, so the shared pointer goes along as its owner.
  return open_zip_fs_reader("Varnic.zip", std::shared_ptr<const void>(*data), archive);
}

base::Result<std::shared_ptr<http::FileSystem>> check_and_open_application_fs(const std::string& path) {
  std::fputs("DEBUG: checkAndOpenApplicationFS\n", stderr);
  // With an override set, `path` is neither read nor checked and the files come straight from that
  // folder.
  if (!AppDataOverride.empty()) {
    std::fprintf(stderr, "OVERRIDE: Serving application files from: %s\n", AppDataOverride.c_str());
    return std::shared_ptr<http::FileSystem>(std::make_shared<http::DirFileSystem>(AppDataOverride));
  }
  return check_and_open_zip_fs(path);
}

// The lock is released when the returned object goes away. The mutex is not recursive, so a thread
// that holds it must not call install_bundle.
std::unique_lock<std::mutex> lock_bundle_files() { return std::unique_lock<std::mutex>(bundle_files_mutex()); }

base::Result<std::string> install_bundle(const metaCache& cache, const appMeta& meta, std::string_view bytes) {
  auto lock = lock_bundle_files();
  // Tells a record made by this call from one that was there before. After a failed write only a
  // new record is removed; an older one still matches its file, which write_file_replacing left
  // unchanged.
  bool created = false;
  auto number = cache.new_application(meta.Name, meta.Version, &created);
  if (!number) return base::fail(number.error());
  std::string path = cache.application_file_path(*number);
  if (auto written = write_file_replacing(path, bytes, 0700); !written) {
    if (created) {
      // A failed removal is only logged, so the caller still gets the write error that caused it.
      if (auto removed = cache.delete_application(meta.Name, meta.Version); !removed) {
        base::log_line("error removing the record of an application that could not be written: " +
                       removed.error().text());
      }
    }
    return base::fail(base::Error::coded(std::string(kBundleWriteFailed), written.error().text()));
  }
  return path;
}

}  // namespace launcher
