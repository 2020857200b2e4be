// The coded file errors, made once and returned as these very values by every file operator
// and by the file service, so callers tell them apart by their codes.
#pragma once

#include "base/error.h"

namespace storage::files {

const base::Error& err_dne();                 // "path-dne"
const base::Error& err_not_directory();       // "not-a-directory"
const base::Error& err_directory();           // "is-directory"
const base::Error& err_file_exists();         // "file-exists"
const base::Error& err_read_only();           // "dest-read-only"
const base::Error& err_empty_file_name();     // "empty-file-name"
const base::Error& err_invalid_file_name();   // "invalid-file-name"
// Reads and writes reach regular files only: a named pipe would hold the request's thread until
// a peer came, and a device or socket is nothing a file request means.
const base::Error& err_not_regular_file();    // "not-a-regular-file"

}  // namespace storage::files
