// Internal to the OneDrive services: path building and the one send-and-decode step.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cloud/onedrive/client.h"

namespace onedrive::detail {

// `text` as one path segment. A segment of only dots is escaped as well, so that resolving
// the path cannot turn an id of "." or ".." into a step up the tree.
std::string segment(std::string_view text);

// "me/drive/items/" + rest, or with a drive id "me/drives/{drive}/items/" + rest.
std::string items_path(std::string_view drive_id, std::string_view rest);

// "404 Not Found", as a status line shows it.
std::string status_line(int status);

// Sends the built request and decodes the answer into a fresh T.
template <typename T>
base::Result<T> fetch(const Client& client, const MaybeContext& ctx, base::Result<http::ClientRequest> request,
                      bool is_using_plain_http_client = false) {
  if (!request) return std::unexpected(request.error());
  T out{};
  auto done = client.do_request(ctx, std::move(*request), is_using_plain_http_client, out);
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace onedrive::detail
