/*
 * Builds the errors that file operations answer with. Each fixed one is made on its first call and
 * handed out by reference from then on. The answer of a partly failed upload is put together per
 * call instead, from the failure count, the transfer totals and the first file's error, and those
 * totals can be read back from it later.
 */
#include "storage/files/errors.h"

#include <string>

#include "vmcontrol/wire/errors.h"

namespace storage::files {

const base::Error& err_dne() {
  // The language runs this initialiser once even when threads race to it, and later calls return
  // the same object, so callers may keep the reference.
  static const base::Error e = vmcontrol::coded_error(std::string(kErrDne), "path does not exist");
  return e;
}

const base::Error& err_not_directory() {
  static const base::Error e = vmcontrol::coded_error(std::string(kErrNotDirectory), "path does not refer to a directory");
  return e;
}

const base::Error& err_directory() {
  static const base::Error e = vmcontrol::coded_error(std::string(kErrDirectory), "path refers to a directory");
  return e;
}

const base::Error& err_file_exists() {
  static const base::Error e = vmcontrol::coded_error(std::string(kErrFileExists), "File already exists at destination");
  return e;
}

const base::Error& err_read_only() {
  static const base::Error e =
      vmcontrol::coded_error(std::string(kErrReadOnly), "Cannot perform operation, destination read-only");
  return e;
}

const base::Error& err_empty_file_name() {
  static const base::Error e = vmcontrol::coded_error(std::string(kErrEmptyFileName), "File name cannot be empty");
  return e;
}

const base::Error& err_invalid_file_name() {
  static const base::Error e = vmcontrol::coded_error(std::string(kErrInvalidFileName), "File name contains invalid characters");
  return e;
}

const base::Error& err_not_regular_file() {
  static const base::Error e = vmcontrol::coded_error(std::string(kErrNotRegularFile), "path does not refer to a regular file");
  return e;
}

base::Error files_not_uploaded(std::int64_t failed, const TransferStats& handled,
                               std::shared_ptr<const vmcontrol::VMError> first) {
  // Copied out before `first` is moved into the cause below; a null `first` leaves the text after
  // "the first: " empty.
  const std::string message = first ? first->message : "";
  // With `failed` 2 and `transferred_files` 5 the text begins "2 of 5 files were not uploaded".
  return base::Error::coded(std::string(kErrNotAllUploaded), std::to_string(failed) + " of " +
                                                                 std::to_string(handled.transferred_files) +
                                                                 " files were not uploaded, the first: " + message)
      .with_cause(vmcontrol::vm_error(std::move(first)))
      .with_attachment(std::make_shared<const TransferStats>(handled));
}

// Looks for the attached counts alone and does not compare the code.
std::shared_ptr<const TransferStats> handled_of(const base::Error& err) { return err.attachment<TransferStats>(); }

}  // namespace storage::files
