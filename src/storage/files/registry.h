// File-operator constructors by drive type. A drive asks once for the operator of its type;
// an unknown type falls back to the native operator so that its files stay reachable.
//
// Safe for concurrent use: lookups share a read-write lock that registration takes exclusively.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "vmcontrol/wire/any.h"

namespace vmcontrol {
class Logger;
}

namespace storage::files {

class FileOperator;

using FileOperatorConstructor =
    std::function<base::Result<std::shared_ptr<FileOperator>>(const vmcontrol::wire::Any& metadata)>;

class FileOperatorRegistry {
 public:
  // An empty registry logging to `logger`.
  explicit FileOperatorRegistry(vmcontrol::Logger& logger);
  FileOperatorRegistry(const FileOperatorRegistry&) = delete;
  FileOperatorRegistry& operator=(const FileOperatorRegistry&) = delete;

  // Replaces any earlier constructor of the type; operators already made stay as they are.
  void register_file_operator(const std::string& drive_type, FileOperatorConstructor constructor);
  // The registered type's operator; an unknown type gets the "native" one with an error-level
  // line, and fails with "no fileoperator registered for drive type: <type>: Unable to
  // recover" when "native" is missing too.
  base::Result<std::shared_ptr<FileOperator>> create_file_operator(const std::string& drive_type,
                                                                   const vmcontrol::wire::Any& data) const;

 private:
  vmcontrol::Logger& logger_;
  mutable std::shared_mutex mu_;                                // guards constructors_
  std::map<std::string, FileOperatorConstructor> constructors_;
};

// The process's registry, holding "native" from the start and logging to the VM-control logger.
FileOperatorRegistry& file_operator_registry();

void register_file_operator(const std::string& drive_type, FileOperatorConstructor constructor);
base::Result<std::shared_ptr<FileOperator>> create_file_operator(const std::string& drive_type,
                                                                 const vmcontrol::wire::Any& data);

}  // namespace storage::files
