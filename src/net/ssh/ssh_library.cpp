#include "net/ssh/ssh_library.h"

#include <dlfcn.h>

namespace ssh::detail {

namespace {

struct Loaded {
  SshLibrary functions;
  bool ok = false;
  std::string why;
};

Loaded load() {
  Loaded out;
  // Kept loaded for the life of the process: sessions and their callbacks may outlive any one
  // user. libssh sets itself up (ssh_init) as it loads.
  void* handle = ::dlopen("libssh.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = ::dlerror();
    out.why = std::string("cannot load libssh: ") + (err != nullptr ? err : "unknown error");
    return out;
  }
#define VARNIC_SSH_LOOKUP(name)                                                   \
  out.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (out.functions.name == nullptr) {                                            \
    out.why = "libssh lacks " #name;                                              \
    return out;                                                                   \
  }
  VARNIC_SSH_FUNCTIONS(VARNIC_SSH_LOOKUP)
#undef VARNIC_SSH_LOOKUP
  out.ok = true;
  return out;
}

}  // namespace

const SshLibrary* ssh_library(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why != nullptr) *why = loaded.why;
    return nullptr;
  }
  return &loaded.functions;
}

}  // namespace ssh::detail
