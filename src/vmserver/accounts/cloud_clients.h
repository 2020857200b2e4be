// What the four cloud account clients (Box, Dropbox, Google Drive, OneDrive) share: the
// path-does-not-exist error, the shape of their entries, their readers and their HTTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_source.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/files/file.h"

namespace http {
class BodyStream;
class Client;
}  // namespace http

namespace vmserver::accounts {

// The path-does-not-exist error: the text of the file service's "path-dne" error, ": " and the
// cause's text, with its code and the provider's error kept as the cause.
base::Error path_dne_error(const base::Error& cause);

// An entry as every cloud client gives it: mode 0600, not hidden, no link, MIME type or error.
storage::files::File cloud_entry(std::string id, std::string name, bool directory, std::int64_t size,
                                 base::Time mod_time = {});

// A response body as the stream a client's read_file hands out. Closing it (or letting it go)
// before the end aborts the download.
std::unique_ptr<base::ByteSource> body_source(std::unique_ptr<http::BodyStream> body);

// The process-wide HTTP client of the cloud clients: the system's roots, no cookies, HTTP/1.1,
// 30 s to connect and 60 s for each answer's head, no retries. Null when it cannot be made.
std::shared_ptr<const http::Client> cloud_http_client();

}  // namespace vmserver::accounts
