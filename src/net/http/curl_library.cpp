/*
 * Opens the shared libcurl at run time and fills a table of its functions by name, so that callers
 * share one table or get the stored reason it could not be had.
 */
#include "net/http/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#include "base/shared_library.h"

namespace http::detail {

namespace {

struct Loaded {
  CurlLibrary functions;
  bool ok = false;
  std::string why;
};

Loaded load() {
  Loaded out;
  // Kept loaded for the life of the process: handles and callbacks may outlive any one user.
  auto loaded = base::load_library("libcurl.so.4", "libcurl");
  if (!loaded) {
    out.why = loaded.error().text();
    return out;
  }
  void* handle = *loaded;
// For `easy_init` this looks up "curl_easy_init" and casts it to the type curl's header declares;
// the first symbol not found ends load() with `ok` still false.
#define VARNIC_CURL_LOOKUP(name)                                                                \
  out.functions.name = reinterpret_cast<decltype(&::curl_##name)>(::dlsym(handle, "curl_" #name)); \
  if (out.functions.name == nullptr) {                                                          \
    out.why = "libcurl lacks curl_" #name;                                                      \
    return out;                                                                                 \
  }
  VARNIC_CURL_FUNCTIONS(VARNIC_CURL_LOOKUP)
#undef VARNIC_CURL_LOOKUP
  if (CURLcode rc = out.functions.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.why = std::string("libcurl failed to initialise: ") + out.functions.easy_strerror(rc);
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace

const CurlLibrary* curl_library(std::string* why) {
  // Initialised once even when threads race here, so a failed load is kept and not tried again.
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why != nullptr) *why = loaded.why;
    return nullptr;
  }
  return &loaded.functions;
}

}  // namespace http::detail
