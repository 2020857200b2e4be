// Puts an event's values into a command's shell text so that the shell takes each as plain
// text, and refuses a command whose token stands where no quoting can hold a value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vmserver/hooks/records.h"

namespace vmserver::hooks {

// Replaces every token "@:" key ":" whose key is in `values`. The text is scanned once, keeping
// track of quoting: outside quotes a value becomes one single-quoted word (each ' written
// '\''); inside '...' it is written with each ' as '\'' and no outer quotes; inside "..." it is
// written between two ' with \ $ ` " escaped. "$(" begins a fresh unquoted text. Inserted
// values are never scanned again; tokens of other keys stay. Fails, and nothing is to run, for
// a token where no quoting holds: in arithmetic ("$((", "((", "$["), in $'...', in backquotes,
// in "${", in "[[ ]]", or after an unquoted "<<" (a here-document's body); and for a value
// holding a NUL byte.
base::Result<std::string> substitute(std::string_view command, const Parameters& values);

// Fails, as substitute() would, when any token of the command stands where no quoting holds.
base::Result<void> check_command(std::string_view command);

}  // namespace vmserver::hooks
