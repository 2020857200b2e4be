// libcurl, loaded the first time an outgoing request, URL or cookie jar needs it rather than
// when the program starts: it brings some twenty libraries of its own (a second TLS stack,
// LDAP, Kerberos, HTTP/2, IDN and others) that every start would otherwise map and relocate,
// about a fifth of the time to the first answer (3 ms of 14 here). Only client.cpp calls
// libcurl, through this table.
#pragma once

#include <curl/curl.h>

#include <string>

namespace http::detail {

#define VARNIC_CURL_FUNCTIONS(X)                                                                 \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror)   \
  X(free) X(mime_init) X(mime_free) X(mime_addpart) X(mime_name) X(mime_filename) X(mime_type)  \
  X(mime_data) X(mime_data_cb) X(multi_init) X(multi_cleanup) X(multi_add_handle)               \
  X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_wakeup) X(multi_info_read)      \
  X(multi_strerror) X(share_init) X(share_cleanup) X(share_setopt) X(slist_append)              \
  X(slist_free_all) X(url) X(url_cleanup) X(url_get) X(url_set)

struct CurlLibrary {
#define VARNIC_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  VARNIC_CURL_FUNCTIONS(VARNIC_CURL_MEMBER)
#undef VARNIC_CURL_MEMBER
};

// The loaded library, initialised once (curl_global_init); null when it cannot be loaded, with
// the reason in `*why` when given.
const CurlLibrary* curl_library(std::string* why = nullptr);

}  // namespace http::detail
