// The ordinary static file server over a FileSystem:
// - a folder path without a trailing "/" is redirected (301) to "name/", a file path with one
//   to "../name", and ".../index.html" to "./" (relative Locations, query kept);
// - a folder serves its "index.html", else an HTML listing of its entries;
// - the content type comes from the extension, else from the first 512 bytes (the file is then
//   rewound, so a file system that only seeks back to 0 is enough);
// - Last-Modified and If-Modified-Since (304) when the file system knows the time;
// - one byte range (206, or 416 with "Content-Range: bytes */size"); several ranges get the
//   whole file;
// - a missing path answers 404 "404 page not found", a refused one 403 "403 Forbidden", any
//   other failure 500 "500 Internal Server Error" (a folder that cannot be opened included).
#pragma once

#include <memory>

#include "net/http/file_system.h"
#include "net/http/handler.h"

namespace http {

// Serves the request's path from `fs`.
void serve_files(FileSystem& fs, Request& req, ResponseWriter& w);

// A handler that serves from `fs`, which it keeps alive.
Handler file_server(std::shared_ptr<FileSystem> fs);

}  // namespace http
