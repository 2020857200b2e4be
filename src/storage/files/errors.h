// The coded file errors, made once and returned as these very values by every file operator
// and by the file service, so callers tell them apart by their codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "storage/files/transfer_stats.h"

namespace storage::files {

// Each error's code, for base::has_code() where an error may come wrapped or from a peer.
inline constexpr std::string_view kErrDne = "path-dne";
inline constexpr std::string_view kErrNotDirectory = "not-a-directory";
inline constexpr std::string_view kErrDirectory = "is-directory";
inline constexpr std::string_view kErrFileExists = "file-exists";
inline constexpr std::string_view kErrReadOnly = "dest-read-only";
inline constexpr std::string_view kErrEmptyFileName = "empty-file-name";
inline constexpr std::string_view kErrInvalidFileName = "invalid-file-name";
inline constexpr std::string_view kErrNotRegularFile = "not-a-regular-file";
// An upload that went through every path and file it was given, some of which were not
// uploaded: a peer tells it by its code from an upload that failed whole.
inline constexpr std::string_view kErrNotAllUploaded = "not-all-uploaded";

const base::Error& err_dne();                 // kErrDne
const base::Error& err_not_directory();       // kErrNotDirectory
const base::Error& err_directory();           // kErrDirectory
const base::Error& err_file_exists();         // kErrFileExists
const base::Error& err_read_only();           // kErrReadOnly
const base::Error& err_empty_file_name();     // kErrEmptyFileName
const base::Error& err_invalid_file_name();   // kErrInvalidFileName
// Reads and writes reach regular files only: a named pipe would hold the request's thread until
// a peer came, and a device or socket is nothing a file request means.
const base::Error& err_not_regular_file();    // kErrNotRegularFile


// The answer of an upload whose walk went through while `failed` of its files failed:
// "<failed> of <handled files> files were not uploaded, the first: <first's message>", code
// kErrNotAllUploaded, `first` as its cause, and `handled` (the counts of every file the walk
// took, failed ones included) attached, so the file service counts the root as finished.
base::Error files_not_uploaded(std::int64_t failed, const TransferStats& handled,
                               std::shared_ptr<const vmcontrol::VMError> first);
// The counts a files_not_uploaded() answer carries, or null for any other error.
std::shared_ptr<const TransferStats> handled_of(const base::Error& err);

}  // namespace storage::files
