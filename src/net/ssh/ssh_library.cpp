#include "net/ssh/ssh_library.h"

#include <dlfcn.h>

#include "base/shared_library.h"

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
  auto loaded = base::load_library("libssh.so.4", "libssh");
  if (!loaded) {
    out.why = loaded.error().text();
    return out;
  }
  void* handle = *loaded;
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
