/*
 * Builds the path pieces and status texts that the OneDrive services share. items_path escapes the
 * drive id but takes `rest` as it stands, so callers must escape each id in it first.
 */
#include "cloud/onedrive/service_support.h"

#include <algorithm>

#include "net/http/handler.h"

namespace onedrive::detail {

std::string segment(std::string_view text) {
  // ".." becomes "%2E%2E". The test for empty is needed because all_of is true for an empty range.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; })) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return http::escape_path_segment(text);
}

std::string items_path(std::string_view drive_id, std::string_view rest) {
  if (drive_id.empty()) return "me/drive/items/" + std::string(rest);
  return "me/drives/" + segment(drive_id) + "/items/" + std::string(rest);
}

std::string status_line(int status) {
  std::string text(http::status_text(status));
  return text.empty() ? std::to_string(status) : std::to_string(status) + " " + text;
}

}  // namespace onedrive::detail
