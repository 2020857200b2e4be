/*
 * Splits an address into scheme and host using prefix and suffix checks alone, and gives nullopt
 * for any other form.
 */
#include "apiclient/base_url.h"

namespace apiclient {

std::optional<BaseURLParts> match_base_url(std::string_view url) {
  BaseURLParts parts;
  if (url.starts_with("https://")) {
    parts.scheme = "https";
  } else if (url.starts_with("http://")) {
    parts.scheme = "http";
  } else {
    return std::nullopt;
  }
  // The 3 covers "://", so after "https" the host starts at offset 8.
  std::string_view host = url.substr(parts.scheme.size() + 3);
  if (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty() || host.find('/') != std::string_view::npos) return std::nullopt;
  parts.host = std::string(host);
  return parts;
}

}  // namespace apiclient
