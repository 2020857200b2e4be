// The platform's base address: "http" or "https", "://", a host (with any port) free of "/",
// and at most one trailing "/". This is exactly the language of kBaseURLRegex in client.h,
// matched by hand so that no widely built file needs <regex>.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace apiclient {

struct BaseURLParts {
  std::string scheme;  // "http" or "https", as written (the match is case-sensitive)
  std::string host;    // everything between "://" and the optional trailing "/"
};

std::optional<BaseURLParts> match_base_url(std::string_view url);

}  // namespace apiclient
