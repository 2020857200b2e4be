// Puts an event's values into a command's shell text so that the shell takes each as plain
// text, wherever in the text its token stands.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vmserver/services/hooks/records.h"

namespace vmserver::hooks {

// Replaces every token "@:" key ":" whose key is in `values`. The text is scanned once, keeping
// track of quoting: outside quotes a value becomes one single-quoted word (each ' written
// '\''); inside '...' it is written with each ' as '\'' and no outer quotes; inside "..." it is
// written between two ' with \ $ ` " escaped. "$(" and backquotes begin a fresh unquoted text;
// inside backquotes the result is escaped once more for them. Inserted values are never
// scanned again; tokens of other keys stay. Fails, and nothing is to run, for a token after an
// unquoted "<<" (a here-document's body cannot be quoted) and for a value holding a NUL byte.
base::Result<std::string> substitute(std::string_view command, const Parameters& values);

}  // namespace vmserver::hooks
