// Puts an event's values into a command so that no shell ever reads one as text: each token
// becomes a quoted reference to a variable that holds the exact value, and the variables reach
// the command through its environment (vmcontrol::ShellVariables). A command whose token stands
// where a reference would not give the exact value, or where a shell would read the value as
// commands after all, is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vmcontrol/runner/run_command.h"
#include "vmserver/hooks/records.h"

namespace vmserver::hooks {

struct Substituted {
  std::string text;                     // the command, tokens replaced by references
  vmcontrol::ShellVariables variables;  // one per key used, in order of first use
};

// The name of the variable that holds the n-th value (from 1).
std::string value_variable(std::size_t n);

// Replaces every token "@:" key ":" whose key is in `values`; tokens of other keys stay as
// they are. The text is scanned once, keeping track of quoting and of the commands in it:
// outside quotes a token becomes "${NAME}", inside "..." ${NAME}; "$(" and "<(" begin a fresh
// command. Fails, and nothing is to run:
// - for a token where no reference holds the exact value: in '...' or $'...', in arithmetic
//   ("$((", "((", "$["), in backquotes, in "${", in "[[ ]]", or after "<<" (a here-document);
// - for a token in text that a shell runs: the arguments of eval and trap, the command text of
//   sh -c (bash, dash, ksh, zsh and the like, with any options), su -c and runuser -c, and of
//   env -S, flock -c, sudo -s, sg, script -c and watch, behind the programs that run another
//   (env, nice, setpriv, unshare, strace and the like); any word of a program named by an
//   expansion or a brace expansion, or of a shell whose options hold one;
// - for a token where bash takes a variable's name (printf -v, read, test -v, unset, the names
//   of declare and the like, an array subscript), in a value that declare may read again as an
//   array's words, or in an alias's text;
// - for any token when the command lets a value reach such text by other ways: xargs that runs
//   a shell, a shell reading its commands from its input, eval or a shell's command text that
//   holds an expansion, . or source of an expansion or of the input, arithmetic over names
//   (which bash evaluates again, command substitutions included), or an alias definition;
// - for a value holding a NUL byte.
base::Result<Substituted> substitute(std::string_view command, const Parameters& values);

// Fails, as substitute() would, when any token of the command stands where it cannot be.
base::Result<void> check_command(std::string_view command);

}  // namespace vmserver::hooks
