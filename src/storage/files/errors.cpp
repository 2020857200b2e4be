#include "storage/files/errors.h"

#include "vmcontrol/wire/errors.h"

namespace storage::files {

const base::Error& err_dne() {
  static const base::Error e = vmcontrol::coded_error("path-dne", "path does not exist");
  return e;
}

const base::Error& err_not_directory() {
  static const base::Error e = vmcontrol::coded_error("not-a-directory", "path does not refer to a directory");
  return e;
}

const base::Error& err_directory() {
  static const base::Error e = vmcontrol::coded_error("is-directory", "path refers to a directory");
  return e;
}

const base::Error& err_file_exists() {
  static const base::Error e = vmcontrol::coded_error("file-exists", "File already exists at destination");
  return e;
}

const base::Error& err_read_only() {
  static const base::Error e =
      vmcontrol::coded_error("dest-read-only", "Cannot perform operation, destination read-only");
  return e;
}

const base::Error& err_empty_file_name() {
  static const base::Error e = vmcontrol::coded_error("empty-file-name", "File name cannot be empty");
  return e;
}

const base::Error& err_invalid_file_name() {
  static const base::Error e = vmcontrol::coded_error("invalid-file-name", "File name contains invalid characters");
  return e;
}

const base::Error& err_not_regular_file() {
  static const base::Error e = vmcontrol::coded_error("not-a-regular-file", "path does not refer to a regular file");
  return e;
}

}  // namespace storage::files
