/*
 * Wraps dlopen so that a failed load comes back as an error Result.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace base {

Result<void*> load_library(std::string_view file, std::string_view what) {
  // The string copy supplies the terminating null a string_view may lack.
  void* handle = ::dlopen(std::string(file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = ::dlerror();
    return fail("cannot load " + std::string(what) + ": " + (err != nullptr ? err : "unknown error"));
  }
  return handle;
}

}  // namespace base
