#include "net/http/site_rules.h"

#include "base/strings.h"
#include "net/http/url.h"

namespace http {

namespace {

bool is_door_host_name(std::string_view name) {
  return name == "127.0.0.1" || base::iequals(name, "localhost");
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  if (origin.find('@') != std::string_view::npos) return false;  // browsers never send userinfo
  auto parts = split_url(origin);
  if (!parts || parts->scheme != "http" || !parts->target.empty()) return false;
  if (!is_door_host_name(parts->host)) return false;
  std::string want = std::to_string(port);
  return parts->port == want || (parts->port.empty() && port == 80);
}

}  // namespace

bool is_local_door_host(std::string_view host, std::uint16_t port) {
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  return is_door_host_name(host.substr(0, colon)) && host.substr(colon + 1) == std::to_string(port);
}

std::optional<std::string> cross_site_refusal(const Request& req, std::uint16_t port,
                                              Navigation navigation) {
  if (req.header.has("Origin")) {
    std::string origin = req.header.get("Origin");
    if (!is_own_origin(origin, port)) return "request from another origin (" + origin + ") refused";
  }
  // A page on another port of this machine is "same-site" with the door's own pages: the
  // browser sends its no-cors requests (a `<script src>`, an `<img>`) without an Origin, and
  // only this header tells them from the door's own.
  const std::string site = req.header.get("Sec-Fetch-Site");
  const bool cross = base::iequals(site, "cross-site");
  if (!cross && !base::iequals(site, "same-site")) return std::nullopt;
  const bool top_level = base::iequals(req.header.get("Sec-Fetch-Mode"), "navigate") &&
                         (!req.header.has("Sec-Fetch-Dest") ||
                          base::iequals(req.header.get("Sec-Fetch-Dest"), "document"));
  if (top_level && navigation == Navigation::allowed) return std::nullopt;
  return std::string(cross ? "cross-site" : "same-site") + (top_level ? " navigation refused" : " request refused");
}

}  // namespace http
