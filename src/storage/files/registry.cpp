/*
 * Maps a drive type's string to the constructor that builds its operator, in a registry class and
 * in free functions that forward to one process-wide instance. A lookup copies the constructor
 * under the shared lock and calls it after release. Types match exactly, and one asked for before
 * its registration falls to "native".
 */
#include "storage/files/registry.h"

#include <mutex>
#include <utility>

#include "storage/files/native_file_operator.h"
#include "vmcontrol/logger/logger.h"

namespace storage::files {

FileOperatorRegistry::FileOperatorRegistry(vmcontrol::Logger& logger) : logger_(logger) {}

void FileOperatorRegistry::register_file_operator(const std::string& drive_type, FileOperatorConstructor constructor) {
  std::unique_lock lock(mu_);
  constructors_[drive_type] = std::move(constructor);
}

base::Result<std::shared_ptr<FileOperator>> FileOperatorRegistry::create_file_operator(
    const std::string& drive_type, const vmcontrol::wire::Any& data) const {
  // A copy, not a reference into the map: once the lock is released, another thread may replace
  // the entry while this call still runs it.
  FileOperatorConstructor constructor;
  {
    std::shared_lock lock(mu_);
    if (auto it = constructors_.find(drive_type); it != constructors_.end()) {
      constructor = it->second;
    } else {
      logger_.error("No fileoperator registered for drive type: %s: Using default native file operator to help in "
                    "recovery",
                    drive_type.c_str());
      // With only "native" registered, a request for "foo" gets the native constructor, called
      // with the data meant for "foo".
      auto native = constructors_.find("native");
      if (native == constructors_.end()) {
        logger_.error("No native fileoperator registered: Unable to recover");
        return base::fail("no fileoperator registered for drive type: " + drive_type + ": Unable to recover");
      }
      constructor = native->second;
    }
  }
  // Outside the lock: a constructor may take its time, or register types of its own.
  return constructor(data);
}

FileOperatorRegistry& file_operator_registry() {
  // Built once even when threads race here, and never deleted, so code running during static
  // destruction can still use it.
  static FileOperatorRegistry* registry = [] {
    auto* r = new FileOperatorRegistry(vmcontrol::get_logger());
    r->register_file_operator("native", get_native_file_operator);
    return r;
  }();
  return *registry;
}

void register_file_operator(const std::string& drive_type, FileOperatorConstructor constructor) {
  file_operator_registry().register_file_operator(drive_type, std::move(constructor));
}

base::Result<std::shared_ptr<FileOperator>> create_file_operator(const std::string& drive_type,
                                                                 const vmcontrol::wire::Any& data) {
  return file_operator_registry().create_file_operator(drive_type, data);
}

}  // namespace storage::files
