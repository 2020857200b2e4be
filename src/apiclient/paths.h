// Building request paths from caller values. Ids and names go into platform paths as given
// (callers escape entry names themselves), but a value that would change what the path
// means is refused before anything is sent.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace apiclient {

// Refuses a path segment that contains "/", "?", "#" or a control character (bytes below
// 0x20 and 0x7f), or that is "." or "..". `what` names the value in the error, as in
// `invalid vm id "a/b": ...`; the error's code is "invalid-path-segment".
base::Result<void> check_path_segment(std::string_view what, std::string_view value);

// Percent-encodes one query value (a blank becomes "+", every byte but letters, digits and
// "-", ".", "_", "~" becomes %XX).
std::string query_escape(std::string_view value);

}  // namespace apiclient
