// The shell scanner of hook commands: one pass over a command's text that keeps track of its
// quoting, of the texts opened inside it ($( ), backquotes, arithmetic, ${ }, [[ ]]) and of the
// words of each simple command, and replaces each token that has a value by a quoted reference
// to its variable. What the words of each simple command run is judged by the caller's rules;
// what the scan finds (a token where no reference holds its exact value, a way for a value to
// reach text that a shell runs) is gathered in Findings. It keeps nothing between calls.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmserver::hooks::shell {

// One word of a simple command, as far as the rules below need it.
struct Word {
  std::string text;  // its characters without the quotes; expansions as written
  bool begun = false;
  bool expands = false;                    // holds an expansion: $, backquotes, <( or >(
  std::vector<std::string> keys;           // the tokens in it, those of the commands nested in it too
  std::size_t key_at = std::string::npos;  // where in `text` the first token stands
  bool redirect = false;                   // a redirection's target or file number, no argument
  bool open_brace = false;                 // holds an unquoted "{"
  bool braces = false;                     // and after it an unquoted "," or "..": bash's brace expansion
};

// What the scan found against the command: the first finding of each kind counts.
struct Findings {
  std::optional<std::string> refused;  // a token where it cannot be: the whole reason
  std::optional<std::string> reaches;  // how a value could reach text that a shell runs
  std::optional<std::string> first_key;
};

// Records a finding unless one of its kind was made already.
void refuse(Findings& f, std::string why);
void reach(Findings& f, std::string how);

std::string the_value(const std::string& key);

inline bool is_static(const Word& w) { return !w.expands && w.keys.empty(); }

// A character of a variable's name.
bool name_char(char c);

// Whether arithmetic text names a variable or expands something: bash evaluates a variable's
// value as arithmetic again, and runs the command substitutions of a subscript in it.
bool names_something(std::string_view text);

// The value a token stands for, or null to leave the token as it is.
using Lookup = std::function<const std::string*(const std::string& key)>;

struct Scanned {
  std::string text;
  std::vector<std::string> keys;  // in order of first use
  Findings findings;
};

// Judges the words of one simple command (redirections marked), the commands nested in them
// being judged on their own; `depth` is that of the text scanned.
using Judge = void (*)(const std::vector<Word>& words, Findings& f, int depth);

// Scans `command` (nested `depth` texts deep in the command a hook runs), replacing the tokens
// whose key `lookup` gives a value for and handing each simple command to `judge`.
Scanned scan(std::string_view command, const Lookup& lookup, Judge judge, int depth);

}  // namespace vmserver::hooks::shell
