// Loading a shared library or module at run time, the one dlopen of every layer.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// The handle of the shared library at `file` (a name the loader searches for, or a path),
// loaded with all its symbols bound at once and kept to itself; it stays loaded for the life of
// the process. Fails as "cannot load <what>: <the loader's reason>".
Result<void*> load_library(std::string_view file, std::string_view what);

}  // namespace base
