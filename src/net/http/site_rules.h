// Rules that keep pages of other sites, open in the user's browser, from using the loopback
// door. Any page can make the browser send requests to 127.0.0.1 (a simple POST, a
// `<script src>`, a `fetch`), and a DNS-rebinding page reaches the door under a host name of
// its own; these checks tell such requests from the door's own pages and from programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/request.h"

namespace http {

// True when `host` (a Host header) is "127.0.0.1:PORT" or "localhost:PORT" (any case), where
// PORT is `port` in decimal.
bool is_local_door_host(std::string_view host, std::uint16_t port);

// Whether a cross-site top-level navigation (a link followed or an address typed) passes.
enum class Navigation { allowed, refused };

// Why `req`, received on the loopback door at `port`, was sent by a page of another site;
// nothing when it was not. A request is cross-site when it carries an Origin that is not the
// door's own ("http://127.0.0.1:PORT" or "http://localhost:PORT"; "null" is foreign), or when
// it carries "Sec-Fetch-Site: cross-site" or "same-site" (a page on another port of this
// machine, or of a sibling name) and is no top-level navigation ("Sec-Fetch-Mode:
// navigate" with "Sec-Fetch-Dest: document" or without Sec-Fetch-Dest). With
// Navigation::refused a cross-site top-level navigation is refused too. Requests that carry
// neither header (programs such as curl, or older browsers on same-origin GETs) pass.
std::optional<std::string> cross_site_refusal(const Request& req, std::uint16_t port,
                                              Navigation navigation = Navigation::allowed);

}  // namespace http
