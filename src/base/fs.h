// File helpers every layer needs, one copy each: writing a whole buffer to a descriptor or a
// socket, and writing a file so that readers see either the old content or the whole new one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// "<op> <path>: <strerror(err)>", the text of a failed system call on a file.
Error errno_error(std::string_view op, std::string_view path, int err);

// "<what>: <strerror(err)>", the text of a failed system call on anything else (a socket).
Error errno_error(std::string_view what, int err);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. The error is strerror's text;
// its code is "disk-full" when the file system has no room left (ENOSPC, EDQUOT).
Result<void> write_all(int fd, std::string_view bytes);

// Sends all of `bytes` on the socket `fd`, retrying short sends and EINTR. A peer that has gone
// is the error "write: <strerror>", never a SIGPIPE.
Result<void> send_all(int fd, std::string_view bytes);

// Like `mkdir -p`: every folder of `path` that is not there is made with mode `mode` exactly,
// whatever the umask; folders already there keep theirs. Errors read "mkdir <folder>: <reason>".
Result<void> make_directories(const std::string& path, mode_t mode);

// The real path of something that exists (links and "." / ".." resolved); empty with errno set
// when it cannot be had.
std::string real_path(const std::string& path);

// Creates `path` (mode `mode`, an existing file truncated) and writes `bytes` to it. Errors
// read "open|write|close <path>: <reason>".
Result<void> write_file(const std::string& path, std::string_view bytes, mode_t mode);

// Writes `bytes` to a new temporary file "<path>.tmp-XXXXXX" beside `path` with mode `mode`
// and flushes it to disk. Returns the temporary file's name; on failure nothing is left
// behind. Errors read "create|chmod|write|sync|close <file>: <reason>" with the codes of
// write_all.
Result<std::string> write_temporary_beside(const std::string& path, std::string_view bytes, mode_t mode);

// Renames `from` to `to` unless something (a file, a folder, a link) already stands at `to`:
// true when renamed, false when `to` was taken and nothing changed. On a file system without an
// atomic no-replace rename it looks first, then renames. Errors read "rename <from> <to>: <reason>".
Result<bool> rename_no_replace(const std::string& from, const std::string& to);

// The code of the errors above when the disk is full.
inline constexpr std::string_view kDiskFull = "disk-full";

}  // namespace base
