#include "vmserver/hooks/substitution.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace vmserver::hooks {
namespace {

// kAnsiC is bash's $'...', where a backslash escapes the next character, the quote included.
enum class Quote { kNone, kSingle, kDouble, kAnsiC };

// A text that began inside the command and ends at its own closer. Only a command (a command
// substitution, a process substitution or backquotes' text) is read as commands here; in the
// others the shell evaluates the text again or takes quotes otherwise than a quoted word needs
// (arithmetic evaluates a variable's text, subscripts included, and runs the command
// substitutions in it).
enum class Kind {
  kCommand,     // $( ... ), <( ... ), >( ... )
  kBackquote,   // ` ... `
  kArithmetic,  // $(( ... )) and (( ... ))
  kBracket,     // $[ ... ]
  kParameter,   // ${ ... }
  kTest,        // [[ ... ]]
};

struct Frame {
  Kind kind;
  Quote outer;
  int outer_depth;
  std::string text;  // what a frame of another kind than a command holds
};

const char* context_name(Kind kind) {
  switch (kind) {
    case Kind::kCommand: return "a command substitution";
    case Kind::kBackquote: return "backquotes";
    case Kind::kArithmetic:
    case Kind::kBracket: return "an arithmetic expression";
    case Kind::kParameter: return "a parameter expansion";
    case Kind::kTest: return "a [[ ]] test";
  }
  return "";
}

// One word of a simple command, as far as the rules below need it.
struct Word {
  std::string text;               // its characters without the quotes; expansions as written
  bool begun = false;
  bool expands = false;           // holds an expansion: $, backquotes, <( or >(
  std::vector<std::string> keys;  // the tokens in it, those of the commands nested in it too
  std::size_t key_at = std::string::npos;  // where in `text` the first token stands
  bool redirect = false;                   // a redirection's target or file number, no argument
  bool open_brace = false;                 // holds an unquoted "{"
  bool braces = false;                     // and after it an unquoted "," or "..": bash's brace expansion
};

// The simple command being read at one level: the command itself, or a command nested in it.
struct Level {
  std::vector<Word> words;
  Word word;
  bool redirect_next = false;
};

// What the scan found against the command: the first finding of each kind counts.
struct Findings {
  std::optional<std::string> refused;  // a token where it cannot be: the whole reason
  std::optional<std::string> reaches;  // how a value could reach text that a shell runs
  std::optional<std::string> first_key;
};

void refuse(Findings& f, std::string why) {
  if (!f.refused) f.refused = std::move(why);
}

void reach(Findings& f, std::string how) {
  if (!f.reaches) f.reaches = std::move(how);
}

std::string the_value(const std::string& key) { return "the value of \"" + key + "\""; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool ends_word(char c) { return is_blank(c) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')'; }

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether arithmetic text names a variable or expands something: bash evaluates a variable's
// value as arithmetic again, and runs the command substitutions of a subscript in it.
bool names_something(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '$' || c == '`') return true;
    if (name_char(c) && !(c >= '0' && c <= '9') && (i == 0 || !name_char(text[i - 1]))) {
      // 0x1f and 2#101 are numbers, not names.
      if (i > 0 && (text[i - 1] >= '0' && text[i - 1] <= '9')) continue;
      return true;
    }
  }
  return false;
}

// The arithmetic inside a parameter expansion's text: a subscript or a substring's offsets.
bool parameter_arithmetic_on_names(std::string_view text) {
  if (auto open = text.find('['); open != std::string_view::npos) {
    const auto close = text.find(']', open);
    if (names_something(text.substr(open + 1, close == std::string_view::npos ? close : close - open - 1))) return true;
  }
  std::size_t name_end = 0;
  while (name_end < text.size() && (name_char(text[name_end]) || text[name_end] == '#')) ++name_end;
  if (name_end < text.size() && text[name_end] == ']') ++name_end;
  const bool offset = name_end + 1 < text.size() && text[name_end] == ':' &&
                      std::string_view("-=?+").find(text[name_end + 1]) == std::string_view::npos;
  if (offset) {
    return names_something(text.substr(name_end + 1));
  }
  return false;
}

// What a parameter expansion's text does with a value beyond giving it as text: indirection
// (${!name}, ${!1}, ${!a[0]}), whose value bash takes as a variable's name and evaluates its
// subscript as arithmetic, and the prompt transformation (${name@P}), which runs the command
// substitutions in the value. The other transformations (@Q, @E, @A, @a, @K, @k, @U, @u, @L)
// give text only, and ${!a[@]}, ${!prefix*} and ${!#} name no variable by a value.
std::optional<std::string> parameter_evaluates_value(std::string_view text) {
  if (text.ends_with('}')) text.remove_suffix(1);
  const bool indirect = text.starts_with('!');
  const std::size_t from = indirect ? 1 : 0;
  std::size_t end = from;
  if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  } else if (end < text.size() && name_char(text[end])) {
    while (end < text.size() && name_char(text[end])) ++end;
  } else if (end < text.size() && std::string_view("@*#?$!-").find(text[end]) != std::string_view::npos) {
    ++end;
  }
  const std::string_view name = text.substr(from, end - from);
  std::string_view subscript;
  if (end < text.size() && text[end] == '[') {
    const std::size_t close = text.find(']', end);
    subscript = text.substr(end + 1, close == std::string_view::npos ? std::string_view::npos : close - end - 1);
    end = close == std::string_view::npos ? text.size() : close + 1;
  }
  const std::string_view rest = text.substr(end);
  if (rest == "@P") return "a prompt expansion, which runs the command substitutions in a value";
  if (!indirect || name.empty() || name == "#") return std::nullopt;
  if (subscript == "@" || subscript == "*") return std::nullopt;               // the array's keys
  if (subscript.empty() && (rest == "*" || rest == "@")) return std::nullopt;  // names by a prefix
  return "indirection, which takes a value as a variable's name and evaluates its subscript as arithmetic";
}

// Whether a [[ ]] test's -v or -R takes a variable's name from an expansion: bash evaluates
// that name's subscript as arithmetic.
bool test_takes_a_name_from_an_expansion(std::string_view text) {
  for (std::string_view op : {"-v", "-R"}) {
    for (std::size_t at = text.find(op); at != std::string_view::npos; at = text.find(op, at + 1)) {
      const bool before = at == 0 || is_blank(text[at - 1]);
      const std::size_t after = at + op.size();
      if (!before || after >= text.size() || !is_blank(text[after])) continue;
      std::size_t word = text.find_first_not_of(" \t\n", after);
      if (word == std::string_view::npos) continue;
      std::size_t word_end = word;
      while (word_end < text.size() && !is_blank(text[word_end])) ++word_end;
      if (text.substr(word, word_end - word).find_first_of("$`") != std::string_view::npos) return true;
    }
  }
  return false;
}

bool test_compares_numbers(std::string_view text) {
  for (std::string_view op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}) {
    for (std::size_t at = text.find(op); at != std::string_view::npos; at = text.find(op, at + 1)) {
      const bool before = at == 0 || is_blank(text[at - 1]);
      const bool after = at + op.size() >= text.size() || is_blank(text[at + op.size()]);
      if (before && after) return true;
    }
  }
  return false;
}

bool is_static(const Word& w) { return !w.expands && w.keys.empty(); }

std::string base_name(const std::string& text) {
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The length of the variable's name in an assignment "name=", "name+=", "name[subscript]=",
// or 0 when the text is none.
std::size_t assigned_name(const std::string& text) {
  std::size_t n = 0;
  while (n < text.size() && name_char(text[n])) ++n;
  if (n == 0 || (text[0] >= '0' && text[0] <= '9')) return 0;
  std::size_t at = n;
  if (at < text.size() && text[at] == '[') {
    at = text.find(']', at);
    if (at == std::string::npos) return 0;
    ++at;
  }
  if (at < text.size() && text[at] == '+') ++at;
  return at < text.size() && text[at] == '=' ? n : 0;
}

bool is_assignment(const std::string& text) { return assigned_name(text) != 0; }

// A subscript right after a variable's name (an assignment's, or a name a builtin takes): bash
// evaluates it as arithmetic, which runs what a value of a name in it holds.
void judge_subscript(const Word& w, std::size_t name_from, const std::string& where, Findings& f) {
  std::size_t n = name_from;
  while (n < w.text.size() && name_char(w.text[n])) ++n;
  if (n >= w.text.size() || w.text[n] != '[') return;
  const std::size_t close = w.text.find(']', n);
  const std::size_t end = close == std::string::npos ? w.text.size() : close;
  if (!w.keys.empty() && w.key_at >= n && w.key_at <= end) {
    refuse(f, the_value(w.keys.front()) + " stands in " + where);
  } else if (names_something(std::string_view(w.text).substr(n + 1, end - n - 1))) {
    reach(f, "arithmetic over names, which bash evaluates again");
  }
}

const std::set<std::string, std::less<>>& shells() {
  static const std::set<std::string, std::less<>> names = {"sh",  "bash", "rbash", "dash", "ash",  "ksh", "ksh93",
                                                           "mksh", "lksh", "pdksh", "zsh", "yash", "posh"};
  return names;
}

// Programs that run another program given after their options and operands. `argument` lists
// the options that take an argument (attached, or the next word); `operands` how many words come
// before the program; `text` the options whose argument is text a shell runs; `shell` the
// options that make the program's words text a shell runs; `reads`: without a `text` option it
// starts a shell on its input and its words name no program.
struct Wrapper {
  std::set<std::string, std::less<>> argument;
  int operands = 0;
  std::set<std::string, std::less<>> text;
  std::set<std::string, std::less<>> shell;
  bool reads = false;
};

const std::map<std::string, Wrapper, std::less<>>& wrappers() {
  static const std::map<std::string, Wrapper, std::less<>> table = {
      {"env", {{"-u", "--unset", "-C", "--chdir"}, 0, {"-S", "--split-string"}, {}}},
      {"sudo",
       {{"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-T", "--user", "--group", "--close-from", "--chdir",
         "--host", "--prompt", "--role", "--type", "--other-user", "--command-timeout"},
        0,
        {},
        {"-s", "-i", "--shell", "--login"}}},
      {"doas", {{"-u", "-C"}, 0, {}, {"-s"}}},
      {"exec", {{"-a"}, 0, {}, {}}},
      {"command", {{}, 0, {}, {}}},
      {"builtin", {{}, 0, {}, {}}},
      {"nohup", {{}, 0, {}, {}}},
      {"setsid", {{}, 0, {}, {}}},
      {"time", {{"-o", "-f", "--output", "--format"}, 0, {}, {}}},
      {"nice", {{"-n", "--adjustment"}, 0, {}, {}}},
      {"ionice", {{"-c", "-n", "--class", "--classdata"}, 0, {}, {}}},
      {"stdbuf", {{"-i", "-o", "-e", "--input", "--output", "--error"}, 0, {}, {}}},
      {"timeout", {{"-s", "-k", "--signal", "--kill-after"}, 1, {}, {}}},
      {"chroot", {{"--userspec", "--groups"}, 1, {}, {}}},
      {"flock", {{"-w", "--timeout", "-E", "--conflict-exit-code"}, 1, {}, {}}},
      {"chrt", {{}, 1, {}, {}}},
      {"taskset", {{}, 1, {}, {}}},
      {"busybox", {{}, 0, {}, {}}},
      {"setpriv",
       {{"--ambient-caps", "--inh-caps", "--bounding-set", "--ruid", "--euid", "--rgid", "--egid", "--reuid", "--regid",
         "--groups", "--securebits", "--pdeathsig", "--selinux-label", "--apparmor-profile"},
        0,
        {},
        {}}},
      {"unshare",
       {{"-S", "-G", "-R", "-w", "--setuid", "--setgid", "--root", "--wd", "--propagation", "--setgroups", "--map-user",
         "--map-group", "--map-users", "--map-groups", "--monotonic", "--boottime"},
        0,
        {},
        {}}},
      {"prlimit", {{"-p", "-o", "--pid", "--output"}, 0, {}, {}}},
      {"nsenter", {{"-t", "-S", "-G", "-W", "--target", "--setuid", "--setgid", "--wdns"}, 0, {}, {}}},
      {"strace",
       {{"-e", "-E", "-p", "-u", "-b", "-I", "-P", "-a", "-o", "-s", "-X", "-O", "-S", "-U", "--env", "--attach",
         "--user", "--detach-on", "--interruptible", "--trace-path", "--columns", "--output", "--string-limit",
         "--const-print-style", "--summary-syscall-overhead", "--summary-sort-by", "--summary-columns"},
        0,
        {},
        {}}},
      {"script",
       {{"-I", "-O", "-B", "-T", "-m", "-E", "-o", "--log-in", "--log-out", "--log-io", "--log-timing",
         "--logging-format", "--echo", "--output-limit"},
        0,
        {"-c", "--command"},
        {},
        true}},
      {"watch", {{"-n", "--interval", "-d", "--differences", "-q", "--equexit"}, 0, {}, {}}},
      {"xargs",
       {{"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter", "--max-args", "--max-procs",
         "--max-chars", "--process-slot-var", "--max-lines", "--eof", "--replace"},
        0,
        {},
        {}}},
  };
  return table;
}

using Args = std::vector<const Word*>;

void judge_text(const std::string& text, const std::string& runner, Findings& f, int depth);

// A word that `runner` runs as shell text.
void shell_text(const Word& w, const std::string& runner, Findings& f, int depth) {
  if (!w.keys.empty()) {
    refuse(f, the_value(w.keys.front()) + " stands in the text that " + runner +
                  " runs: it cannot be both the exact value and inert there");
  } else if (w.expands) {
    reach(f, runner + " runs text that holds an expansion");
  } else {
    judge_text(w.text, runner, f, depth);
  }
}

// A shell's options from `i` on; the command text after -c, or whether it reads its input.
// `hidden`: its options may stand in an expansion, which may hold -c, so that any of its words
// may be the text it runs; an expansion among its options does the same.
void judge_shell(const Args& w, std::size_t i, const std::string& name, bool fed, bool hidden, Findings& f,
                 int depth) {
  if (fed) reach(f, "xargs runs " + name + " on its input");
  bool c = false, s = false;
  std::string runner = name;
  std::size_t j = i + 1;
  while (j < w.size() && is_static(*w[j])) {
    const std::string& t = w[j]->text;
    if (t == "--" || t == "-") {
      ++j;
      break;
    }
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    ++j;
    if (t.starts_with("--")) {
      if (t == "--rcfile" || t == "--init-file") ++j;
      continue;
    }
    for (char o : t.substr(1)) {
      if (t[0] == '-' && o == 'c') c = true;
      if (t[0] == '-' && o == 's') s = true;
      if (o == 'o' || o == 'O') ++j;
    }
  }
  if (!c && j < w.size() && (w[j]->braces || (w[j]->keys.empty() && w[j]->expands))) {
    hidden = true;
    runner = name + " " + w[j]->text;
    if (!w[j]->braces) ++j;
  }
  if (c) {
    if (j < w.size()) shell_text(*w[j], name + " -c", f, depth);
  } else if (hidden && j < w.size()) {
    for (; j < w.size(); ++j) shell_text(*w[j], runner, f, depth);
  } else if (s || j >= w.size()) {
    reach(f, name + " reads commands from its input");
  }
}

// su and runuser: the text of -c; without one, runuser -u runs the command after it, and the
// others read commands from their input.
std::optional<std::size_t> judge_switch(const Args& w, std::size_t i, const std::string& name, Findings& f, int depth) {
  static const std::set<std::string, std::less<>> argument = {
      "-s", "-g", "-G", "-u", "-w", "--shell", "--group", "--supp-group", "--user", "--whitelist-environment"};
  bool user_command = false;
  for (std::size_t j = i + 1; j < w.size(); ++j) {
    const std::string& t = w[j]->text;
    const std::string runner = name + " -c";
    if (t == "-c" || t == "--command" || t == "--session-command") {
      if (j + 1 < w.size()) shell_text(*w[j + 1], runner, f, depth);
      return std::nullopt;
    }
    if (t.starts_with("--command=") || t.starts_with("--session-command=")) {
      shell_text(*w[j], runner, f, depth);
      return std::nullopt;
    }
    if (t == "--") return user_command ? std::optional(j + 1) : std::nullopt;
    if (t.size() > 1 && t[0] == '-' && t[1] != '-') {
      // A cluster: -c takes the rest of it, or the next word.
      const auto at = t.find('c');
      if (at != std::string::npos) {
        if (at + 1 < t.size()) {
          shell_text(*w[j], runner, f, depth);
        } else if (j + 1 < w.size()) {
          shell_text(*w[j + 1], runner, f, depth);
        }
        return std::nullopt;
      }
      if (t.find('u') != std::string::npos) user_command = true;
    }
    if (t == "--user") user_command = true;
    if (argument.contains(t)) ++j;
  }
  if (!user_command) reach(f, name + " reads commands from its input");
  return std::nullopt;
}

// What one word of a wrapper's options holds, read as getopt reads it: a cluster of short
// options whose first one with an argument takes the rest of the word, or a long option (a
// unique beginning of its name will do) with its argument after "=".
struct Option {
  const std::string* text = nullptr;  // the `text` option it is
  std::size_t attached = 0;           // where its argument begins in the word; 0: the next word
  bool shell = false;
  bool takes_next = false;
};

Option read_option(const Wrapper& how, const std::string& t) {
  Option o;
  if (t.starts_with("--")) {
    const std::size_t eq = t.find('=');
    const std::string_view given = std::string_view(t).substr(0, eq);
    auto match = [&](const std::set<std::string, std::less<>>& names) -> const std::string* {
      for (const std::string& name : names) {
        if (given.size() > 2 && name.starts_with(given)) return &name;
      }
      return nullptr;
    };
    if ((o.text = match(how.text))) {
      o.attached = eq == std::string::npos ? 0 : eq + 1;
      return o;
    }
    o.shell = match(how.shell) != nullptr;
    o.takes_next = match(how.argument) != nullptr && eq == std::string::npos;
    return o;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    const std::string one = {'-', t[k]};
    if (auto text = how.text.find(one); text != how.text.end()) {
      o.text = &*text;
      o.attached = k + 1 < t.size() ? k + 1 : 0;
      return o;
    }
    if (how.shell.contains(one)) o.shell = true;
    if (how.argument.contains(one)) {
      o.takes_next = k + 1 == t.size();
      break;
    }
  }
  return o;
}

// The part of a word from `at` on.
Word tail(const Word& w, std::size_t at) {
  Word t = w;
  t.text = w.text.substr(std::min(at, w.text.size()));
  return t;
}

// A variable's name that a builtin takes: text[from, to) of the word. bash evaluates a name's
// subscript as arithmetic, which runs what the value of a name in it holds.
void variable_name(const Word& x, std::size_t from, std::size_t to, const std::string& taker, Findings& f) {
  to = std::min(to, x.text.size());
  if (!x.keys.empty() && x.key_at >= from && x.key_at <= to) {
    refuse(f, the_value(x.keys.front()) + " stands where " + taker +
                  " takes a variable's name, whose subscript bash evaluates as arithmetic");
  } else if (x.text.find_first_of("$`", from) < to) {
    reach(f, taker + " takes a variable's name from an expansion, whose subscript bash evaluates as arithmetic");
  } else {
    judge_subscript(x, from, "an array subscript, which bash evaluates as arithmetic", f);
  }
}

// The builtins that take variables' names, and the declarations, whose values declare and
// typeset (and the others given -a, -A or -n) may read again as an array's words or a name.
// Returns whether `name` is one of them.
bool judge_names(const Args& w, std::size_t i, const std::string& name, Findings& f, int depth) {
  constexpr std::size_t kAll = std::string::npos;
  // Reads a builtin's options as its getopt does, from w[i + 1] on: `argument` the letters that
  // take an argument (the rest of the word, or the next word), and `take` what is done with
  // it. Returns the first word after the options.
  auto options = [&](std::string_view argument, const std::function<void(char, const Word&, std::size_t)>& take) {
    std::size_t j = i + 1;
    while (j < w.size()) {
      const std::string& t = w[j]->text;
      if (t == "--") return j + 1;
      if (t.size() < 2 || t[0] != '-') return j;
      const std::size_t word = j++;
      for (std::size_t k = 1; k < t.size(); ++k) {
        if (argument.find(t[k]) == std::string_view::npos) continue;
        if (k + 1 < t.size()) {
          take(t[k], *w[word], k + 1);
        } else if (j < w.size()) {
          take(t[k], *w[j++], 0);
        }
        break;
      }
    }
    return j;
  };
  if (name == "wait") {  // wait [-fn] [-p name] [id ...]: the id of the job that ended goes to name
    options("p", [&](char, const Word& x, std::size_t from) { variable_name(x, from, kAll, "wait -p", f); });
    return true;
  }
  if (name == "mapfile" || name == "readarray") {
    // mapfile [-d delim] [-n count] [-O origin] [-s count] [-t] [-u fd] [-C callback] [-c quantum] [array]:
    // the callback is text the shell runs.
    const std::size_t j = options("dnOsuCc", [&](char o, const Word& x, std::size_t from) {
      if (o == 'C') shell_text(from == 0 ? x : tail(x, from), name + " -C", f, depth);
    });
    if (j < w.size()) variable_name(*w[j], 0, kAll, name, f);
    return true;
  }
  if (name == "getopts") {  // getopts optstring name [arg ...]
    std::size_t j = i + 1;
    if (j < w.size() && w[j]->text == "--") ++j;
    if (j + 1 < w.size()) variable_name(*w[j + 1], 0, kAll, "getopts", f);
    return true;
  }
  if (name == "compgen" || name == "complete") {
    // -W's words are expanded, command substitutions and all; -C's text is run.
    options("oAGWPSXFC", [&](char o, const Word& x, std::size_t from) {
      if (o == 'W' || o == 'C') shell_text(from == 0 ? x : tail(x, from), name + " -" + o, f, depth);
    });
    return true;
  }
  if (name == "printf") {
    for (std::size_t j = i + 1; j < w.size(); ++j) {
      const std::string& t = w[j]->text;
      if (t == "-v") {
        if (j + 1 < w.size()) variable_name(*w[j + 1], 0, kAll, "printf -v", f);
      } else if (t.starts_with("-v")) {
        variable_name(*w[j], 2, kAll, "printf -v", f);
      }
      if (!t.starts_with("-") || t == "--" || t.starts_with("-v")) break;
    }
    return true;
  }
  if (name == "read") {
    std::size_t j = i + 1;
    for (; j < w.size(); ++j) {
      const std::string& t = w[j]->text;
      if (t == "--") {
        ++j;
        break;
      }
      if (t.size() < 2 || t[0] != '-') break;
      for (std::size_t k = 1; k < t.size(); ++k) {
        if (t[k] != 'a' && std::string_view("dinNptu").find(t[k]) == std::string_view::npos) continue;
        const bool attached = k + 1 < t.size();
        if (!attached) ++j;
        if (t[k] == 'a' && j < w.size()) variable_name(*w[j], attached ? k + 1 : 0, kAll, "read", f);
        break;
      }
    }
    for (; j < w.size(); ++j) variable_name(*w[j], 0, kAll, "read", f);
    return true;
  }
  if (name == "test" || name == "[") {
    for (std::size_t j = i + 1; j + 1 < w.size(); ++j) {
      if (is_static(*w[j]) && (w[j]->text == "-v" || w[j]->text == "-R")) {
        variable_name(*w[j + 1], 0, kAll, name + " " + w[j]->text, f);
      }
    }
    return true;
  }
  if (name == "unset") {
    std::size_t j = i + 1;
    for (; j < w.size() && is_static(*w[j]) && w[j]->text.starts_with("-"); ++j) {
      if (w[j]->text.find('f') != std::string::npos) return true;
    }
    for (; j < w.size(); ++j) variable_name(*w[j], 0, kAll, "unset", f);
    return true;
  }
  if (name == "alias") {
    for (std::size_t j = i + 1; j < w.size(); ++j) {
      if (!w[j]->keys.empty()) {
        refuse(f, the_value(w[j]->keys.front()) + " stands in an alias's text, which a shell reads as commands");
      } else if (w[j]->text.find('=') != std::string::npos) {
        reach(f, "alias defines words that a shell reads as commands");
      }
    }
    return true;
  }
  if (name == "declare" || name == "typeset" || name == "local" || name == "readonly" || name == "export") {
    // declare and typeset assign a list to a variable that is an array already.
    bool again = name == "declare" || name == "typeset";
    std::size_t j = i + 1;
    for (; j < w.size() && is_static(*w[j]) && (w[j]->text.starts_with("-") || w[j]->text.starts_with("+")); ++j) {
      const std::string& t = w[j]->text;
      if (t == "--") {
        ++j;
        break;
      }
      if (t[0] == '-' && t.find('i') != std::string::npos) {
        reach(f, name + " -i evaluates arithmetic");
        return true;
      }
      if (t[0] == '-' && t.find_first_of("aAn") != std::string::npos) again = true;
    }
    for (; j < w.size(); ++j) {
      const Word& x = *w[j];
      const std::size_t eq = x.text.find('=');
      variable_name(x, 0, eq, name, f);
      if (!again || eq == std::string::npos) continue;
      if (!x.keys.empty() && x.key_at > eq) {
        refuse(f, the_value(x.keys.front()) + " stands in a value that " + name +
                      " may read again as an array's words or as a name");
      } else if (x.text.find_first_of("$`", eq) != std::string::npos) {
        reach(f, name + " may read an expansion again as an array's words or as a name");
      }
    }
    return true;
  }
  return false;
}

// One simple command, its redirections left out: what it runs.
void judge(const std::vector<Word>& all, Findings& f, int depth) {
  Args w;
  for (const Word& x : all) {
    if (!x.redirect) w.push_back(&x);
  }
  // The words that may stand before a command's program: reserved words and assignments.
  static const std::set<std::string, std::less<>> reserved = {"!",  "{",     "}",     "if",   "then", "else",
                                                              "elif", "fi", "do",    "done", "while", "until",
                                                              "coproc"};
  std::size_t i = 0;
  while (i < w.size() && (is_assignment(w[i]->text) || (is_static(*w[i]) && reserved.contains(w[i]->text)))) {
    if (is_assignment(w[i]->text)) {
      judge_subscript(*w[i], 0, "an array subscript, which bash evaluates as arithmetic", f);
    }
    ++i;
  }
  bool fed = false;  // the program is xargs's, fed with its input
  while (i < w.size()) {
    const Word& p = *w[i];
    std::string name = base_name(p.text);
    // A program named by an expansion, by bash's brace expansion or by a value alone may be a
    // shell, with options that cannot be seen.
    if (p.braces || (!is_static(p) && (name.empty() || name[0] == '$' || name[0] == '`'))) {
      const std::string runner = p.text.empty() ? "a program a value names" : p.text;
      if (p.braces) shell_text(p, runner, f, depth);
      return judge_shell(w, i, runner, fed, true, f, depth);
    }
    if (shells().contains(name)) return judge_shell(w, i, name, fed, false, f, depth);
    if (name == "su" || name == "runuser") {
      auto next = judge_switch(w, i, name, f, depth);
      if (!next) return;
      i = *next;
      continue;
    }
    if (name == "eval") {
      for (std::size_t j = i + 1; j < w.size(); ++j) shell_text(*w[j], "eval", f, depth);
      return;
    }
    if (name == "trap") {
      std::size_t j = i + 1;
      while (j < w.size() && is_static(*w[j]) && w[j]->text.starts_with("-")) ++j;
      if (j < w.size()) shell_text(*w[j], "trap", f, depth);
      return;
    }
    if (name == "." || name == "source") {
      if (i + 1 < w.size()) {
        const Word& file = *w[i + 1];
        static const std::set<std::string, std::less<>> input = {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"};
        if (!is_static(file)) reach(f, name + " runs a file an expansion names");
        if (input.contains(file.text)) reach(f, name + " reads commands from its input");
      }
      return;
    }
    if (name == "let") return reach(f, "let evaluates arithmetic");
    if (judge_names(w, i, name, f, depth)) return;
    if (name == "sg") {  // sg [-] group [[-c] command]: the command is text that sh runs
      std::size_t j = i + 1;
      if (j < w.size() && w[j]->text == "-") ++j;
      ++j;
      if (j < w.size() && w[j]->text == "-c") ++j;
      if (j < w.size()) return shell_text(*w[j], "sg", f, depth);
      return reach(f, "sg reads commands from its input");
    }
    if (name == "flock") {  // flock [options] file -c text, or flock [options] file program
      for (std::size_t j = i + 1; j + 1 < w.size(); ++j) {
        if (w[j]->text == "-c" || w[j]->text == "--command") return shell_text(*w[j + 1], "flock -c", f, depth);
      }
    }
    if (name == "jobs") {  // jobs -x program [args]: runs the program, its job specs replaced
      auto option = [&](std::size_t j) { return j < w.size() && is_static(*w[j]) && w[j]->text.starts_with("-"); };
      std::size_t j = i + 1;
      while (option(j) && w[j]->text.find('x') == std::string::npos) ++j;
      if (!option(j)) return;
      i = j + 1;
      continue;
    }
    if (name == "find") {
      std::size_t j = i + 1;
      while (j < w.size() && !(w[j]->text == "-exec" || w[j]->text == "-execdir" || w[j]->text == "-ok" ||
                               w[j]->text == "-okdir")) {
        ++j;
      }
      i = j + 1;
      continue;
    }
    auto wrapper = wrappers().find(name);
    if (!is_static(p) || wrapper == wrappers().end()) return;  // a program that runs no other
    const Wrapper& how = wrapper->second;
    if (name == "xargs") fed = true;
    if (name == "watch") {  // runs its words, joined, as sh -c text
      for (std::size_t j = i + 1; j < w.size(); ++j) {
        if (!(is_static(*w[j]) && w[j]->text.starts_with("-"))) shell_text(*w[j], name, f, depth);
      }
      return;
    }
    std::size_t j = i + 1;
    bool shell_words = false;
    while (j < w.size() && w[j]->text.size() > 1 && w[j]->text[0] == '-') {
      const Word& word = *w[j];
      ++j;
      if (word.text == "--") break;
      const Option o = read_option(how, word.text);
      if (o.text) {
        const std::string runner = name + " " + *o.text;
        if (o.attached != 0) {
          shell_text(tail(word, o.attached), runner, f, depth);
        } else if (j < w.size()) {
          shell_text(*w[j], runner, f, depth);
        }
        return;
      }
      if (o.shell) shell_words = true;
      if (o.takes_next) ++j;
    }
    if (shell_words) {
      for (; j < w.size(); ++j) shell_text(*w[j], name + " -s", f, depth);
      return;
    }
    if (how.reads) return reach(f, name + " starts a shell that reads commands from its input");
    if (name == "env") {
      while (j < w.size() && is_assignment(w[j]->text)) ++j;
    }
    if (name == "time") {  // bash's keyword times a group or a negation too
      while (j < w.size() && is_static(*w[j]) && reserved.contains(w[j]->text)) ++j;
    }
    if (name == "command" && i + 1 < w.size() && (w[i + 1]->text == "-v" || w[i + 1]->text == "-V")) return;
    i = j + static_cast<std::size_t>(how.operands);
  }
}

// The value a token stands for, or null to leave the token as it is.
using Lookup = std::function<const std::string*(const std::string& key)>;

constexpr int kMaxDepth = 8;

struct Scanned {
  std::string text;
  std::vector<std::string> keys;  // in order of first use
  Findings findings;
};

// One pass over the command, keeping track of quoting, of the texts opened inside it and of the
// words of each simple command. A state machine over the quote it stands in: each character is
// read by the function of the current quote, which may open or close a text and change the quote.
class Scanner {
 public:
  Scanner(std::string_view command, const Lookup& lookup, int depth)
      : command_(command), lookup_(lookup), depth_(depth), n_(command.size()) {}

  Scanned run() && {
    while (i_ < n_) {
      if (token()) continue;
      switch (quote_) {
        case Quote::kSingle: single_quoted(); break;
        case Quote::kAnsiC: ansi_c_quoted(); break;
        case Quote::kDouble: double_quoted(); break;
        case Quote::kNone: unquoted(); break;
      }
    }
    while (!frames_.empty()) close_frame();
    end_command();
    return std::move(result_);
  }

 private:
  char at(std::size_t k) const { return k < n_ ? command_[k] : '\0'; }
  bool in(Kind kind) const { return !frames_.empty() && frames_.back().kind == kind; }
  // Whether the innermost open text is a command, whose words count.
  bool at_level() const { return frames_.empty() || in(Kind::kCommand) || in(Kind::kBackquote); }

  Word& word() {
    Word& w = levels_.back().word;
    w.begun = true;
    return w;
  }

  void end_word() {
    Level& l = levels_.back();
    if (!l.word.begun) return;
    if (l.redirect_next) {
      l.word.redirect = true;
      l.redirect_next = false;
    }
    l.words.push_back(std::move(l.word));
    l.word = Word{};
  }

  void end_command() {
    end_word();
    judge(levels_.back().words, result_.findings, depth_);
    levels_.back().words.clear();
    levels_.back().redirect_next = false;
  }

  void open_frame(Kind kind, std::string_view opener) {
    Word& w = word();
    w.expands = true;
    w.text += opener;
    frames_.push_back(Frame{kind, quote_, depth_in_frame_, {}});
    quote_ = Quote::kNone;
    depth_in_frame_ = 0;
    if (kind == Kind::kCommand || kind == Kind::kBackquote) levels_.emplace_back();
  }

  void close_frame() {
    Findings& f = result_.findings;
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    quote_ = frame.outer;
    depth_in_frame_ = frame.outer_depth;
    switch (frame.kind) {
      case Kind::kCommand:
      case Kind::kBackquote:
        end_command();
        levels_.pop_back();
        break;
      case Kind::kArithmetic:
      case Kind::kBracket:
        if (names_something(frame.text)) reach(f, "arithmetic over names, which bash evaluates again");
        break;
      case Kind::kParameter:
        if (parameter_arithmetic_on_names(frame.text)) reach(f, "arithmetic over names, which bash evaluates again");
        if (auto how = parameter_evaluates_value(frame.text)) reach(f, *how);
        break;
      case Kind::kTest:
        if (test_compares_numbers(frame.text)) reach(f, "arithmetic over names, which bash evaluates again");
        if (test_takes_a_name_from_an_expansion(frame.text)) {
          reach(f, "[[ -v ]] takes a variable's name from an expansion, whose subscript bash evaluates as arithmetic");
        }
        break;
    }
  }

  void take(std::size_t count) {
    const std::string_view part = command_.substr(i_, count);
    result_.text += part;
    for (Frame& frame : frames_) {
      if (frame.kind != Kind::kCommand && frame.kind != Kind::kBackquote) frame.text += part;
    }
    i_ += count;
  }

  // Taken as a character of the current word (the quotes themselves are not).
  void take_literal(std::size_t count) {
    if (at_level()) word().text += command_.substr(i_, count);
    take(count);
  }

  // A token "@:key:" whose key has a value, in any quote: replaced by a quoted reference to its
  // variable, or refused where a reference cannot stand for the exact value.
  bool token() {
    if (!command_.substr(i_).starts_with("@:")) return false;
    const std::size_t end = command_.find(':', i_ + 2);
    if (end == std::string_view::npos) return false;
    const std::string key(command_.substr(i_ + 2, end - i_ - 2));
    const std::string* value = lookup_(key);
    if (value == nullptr) return false;
    Findings& f = result_.findings;
    const std::string where = the_value(key) + " ";
    if (!f.first_key) f.first_key = key;
    if (here_document_) refuse(f, where + "follows a here-document marker and cannot be quoted");
    if (quote_ == Quote::kAnsiC) refuse(f, where + "stands in $'...' quotes and cannot be quoted");
    if (quote_ == Quote::kSingle) {
      refuse(f, where + "stands in single quotes, where a reference to it is not expanded");
    }
    auto unsafe =
        std::find_if(frames_.begin(), frames_.end(), [](const Frame& fr) { return fr.kind != Kind::kCommand; });
    if (unsafe != frames_.end()) {
      refuse(f, where + "stands in " + context_name(unsafe->kind) + " and cannot be quoted");
    }
    if (value->find('\0') != std::string::npos) refuse(f, where + "holds a NUL byte");
    auto [number, added] = numbers_.emplace(key, numbers_.size() + 1);
    if (added) result_.keys.push_back(key);
    const std::string reference = "${" + value_variable(number->second) + "}";
    result_.text += quote_ == Quote::kDouble ? reference : "\"" + reference + "\"";
    for (Level& level : levels_) {
      level.word.begun = true;
      if (level.word.keys.empty()) level.word.key_at = level.word.text.size();
      level.word.keys.push_back(key);
    }
    i_ = end + 1;
    word_start_ = false;
    return true;
  }

  // In '...': everything is literal up to the closing quote.
  void single_quoted() {
    if (command_[i_] == '\'') {
      quote_ = Quote::kNone;
      take(1);
    } else {
      take_literal(1);
    }
    word_start_ = false;
  }

  // In $'...': a backslash escapes the next character, the quote included.
  void ansi_c_quoted() {
    const char c = command_[i_];
    if (c == '\\' && i_ + 1 < n_) {
      take(2);
      word_start_ = false;
      return;
    }
    if (c == '\'') quote_ = Quote::kNone;
    take(1);
  }

  // A backslash and the character it escapes, outside single quotes.
  bool escape() {
    if (command_[i_] != '\\' || i_ + 1 >= n_) return false;
    if (at_level()) word().text += command_[i_ + 1];
    take(2);
    word_start_ = false;
    return true;
  }

  // The texts that open unquoted and in double quotes alike: $(( )), $( ), $[ ], ${ } and
  // backquotes (whose closer ends them too).
  bool expansion() {
    const char c = command_[i_];
    const char next = at(i_ + 1);
    if (c == '$' && next == '(' && at(i_ + 2) == '(') {
      take(3);
      open_frame(Kind::kArithmetic, "$((");
      word_start_ = false;
      return true;
    }
    if (c == '$' && (next == '(' || next == '[' || next == '{')) {
      take(2);
      open_frame(next == '(' ? Kind::kCommand : next == '[' ? Kind::kBracket : Kind::kParameter,
                 command_.substr(i_ - 2, 2));
      word_start_ = next == '(';
      return true;
    }
    if (c == '`') {
      if (quote_ == Quote::kNone && in(Kind::kBackquote)) {
        take(1);
        close_frame();
      } else {
        take(1);
        open_frame(Kind::kBackquote, "`");
      }
      word_start_ = true;
      return true;
    }
    if (c == '$' && at_level()) word().expands = true;
    return false;
  }

  // In "...": expansions open, everything else is literal up to the closing quote.
  void double_quoted() {
    if (escape() || expansion()) return;
    if (command_[i_] == '"') {
      quote_ = Quote::kNone;
      take(1);
    } else {
      take_literal(1);
    }
    word_start_ = false;
  }

  // Unquoted text: comments, redirections, the texts that open here, the words of the simple
  // command and the quotes that begin.
  void unquoted() {
    if (escape() || expansion()) return;
    const char c = command_[i_];
    const char next = at(i_ + 1);
    const bool arithmetic = in(Kind::kArithmetic) || in(Kind::kBracket);
    if (c == '#' && word_start_ && !arithmetic) {
      // A comment: its quotes quote nothing.
      const std::size_t line_end = command_.find('\n', i_);
      take((line_end == std::string_view::npos ? n_ : line_end) - i_);
      return;
    }
    if ((c == '<' || c == '>') && next == '(' && !arithmetic) {
      take(2);
      open_frame(Kind::kCommand, c == '<' ? "<(" : ">(");
      word_start_ = true;
      return;
    }
    if (c == '<' && next == '<' && !arithmetic) {
      const bool here_string = at(i_ + 2) == '<';
      if (at_level()) {
        end_word();
        levels_.back().redirect_next = true;
      }
      if (!here_string) here_document_ = true;
      take(here_string ? 3 : 2);
      word_start_ = false;
      return;
    }
    if (word_start_ && c == '(' && next == '(') {
      take(2);
      open_frame(Kind::kArithmetic, "((");
      word_start_ = false;
      return;
    }
    if (word_start_ && c == '[' && next == '[' && (i_ + 2 >= n_ || is_blank(command_[i_ + 2]))) {
      take(2);
      open_frame(Kind::kTest, "[[");
      word_start_ = true;
      return;
    }
    if (in(Kind::kTest) && word_start_ && c == ']' && next == ']' && (i_ + 2 >= n_ || ends_word(command_[i_ + 2]))) {
      take(2);
      close_frame();
      word_start_ = false;
      return;
    }
    if (c == '$' && next == '\'') {
      take(2);
      quote_ = Quote::kAnsiC;
      word_start_ = false;
      return;
    }
    if (in(Kind::kArithmetic) && depth_in_frame_ == 0 && c == ')' && next == ')') {
      take(2);
      close_frame();
      word_start_ = false;
      return;
    }
    const char opener = in(Kind::kBracket) ? '[' : in(Kind::kParameter) ? '{' : '(';
    const char closer = in(Kind::kBracket) ? ']' : in(Kind::kParameter) ? '}' : ')';
    if (c == closer && depth_in_frame_ == 0 && (in(Kind::kCommand) || in(Kind::kBracket) || in(Kind::kParameter))) {
      take(1);
      close_frame();
      word_start_ = false;
      return;
    }
    if (c == opener) ++depth_in_frame_;
    if (c == closer && depth_in_frame_ > 0) --depth_in_frame_;
    if (at_level()) command_character(c);
    if (c == '\'') {
      quote_ = Quote::kSingle;
    } else if (c == '"') {
      quote_ = Quote::kDouble;
    }
    take(1);
    word_start_ = quote_ == Quote::kNone && ends_word(c);
  }

  // An unquoted character of a command's own text: it begins, continues or ends a word, ends the
  // simple command, or begins a redirection.
  void command_character(char c) {
    if (c == '\'' || c == '"') {
      word();
    } else if (is_blank(c) && c != '\n') {
      end_word();
    } else if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      end_command();
    } else if (c == '<' || c == '>') {
      // A file number just before it belongs to the redirection.
      Word& w = levels_.back().word;
      if (w.begun && is_static(w) && !w.text.empty() &&
          std::all_of(w.text.begin(), w.text.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        w.redirect = true;
      }
      end_word();
      levels_.back().redirect_next = true;
    } else {
      Word& w = word();
      if (c == '{') w.open_brace = true;
      if (w.open_brace && (c == ',' || (c == '.' && w.text.ends_with('.')))) w.braces = true;
      w.text += c;
    }
  }

  const std::string_view command_;
  const Lookup& lookup_;
  const int depth_;
  const std::size_t n_;
  std::size_t i_ = 0;
  Scanned result_;
  std::map<std::string, std::size_t> numbers_;  // key -> its variable's number
  Quote quote_ = Quote::kNone;
  std::vector<Frame> frames_;
  std::vector<Level> levels_ = std::vector<Level>(1);
  int depth_in_frame_ = 0;  // parentheses, brackets or braces open in the innermost frame
  bool here_document_ = false;
  bool word_start_ = true;
};

Scanned scan(std::string_view command, const Lookup& lookup, int depth) {
  return Scanner(command, lookup, depth).run();
}

void judge_text(const std::string& text, const std::string& runner, Findings& f, int depth) {
  if (depth >= kMaxDepth) return reach(f, runner + " runs text nested too deep to follow");
  static const Lookup none = [](const std::string&) -> const std::string* { return nullptr; };
  Scanned inner = scan(text, none, depth + 1);
  if (inner.findings.reaches) reach(f, "in the text that " + runner + " runs, " + *inner.findings.reaches);
}

base::Result<Scanned> checked_scan(std::string_view command, const Lookup& lookup) {
  Scanned s = scan(command, lookup, 0);
  if (s.findings.refused) return base::fail(*s.findings.refused);
  if (s.findings.reaches && s.findings.first_key) {
    return base::fail(the_value(*s.findings.first_key) + " could reach text that a shell runs (" +
                      *s.findings.reaches + "): it cannot be both the exact value and inert there");
  }
  return s;
}

}  // namespace

std::string value_variable(std::size_t n) { return "VARNIC_HOOK_VALUE_" + std::to_string(n); }

base::Result<Substituted> substitute(std::string_view command, const Parameters& values) {
  auto scanned = checked_scan(command, [&](const std::string& key) -> const std::string* {
    auto value = values.find(key);
    return value == values.end() ? nullptr : &value->second;
  });
  if (!scanned) return base::fail(scanned.error());
  Substituted out{std::move(scanned->text), {}};
  for (std::size_t k = 0; k < scanned->keys.size(); ++k) {
    out.variables.emplace_back(value_variable(k + 1), values.at(scanned->keys[k]));
  }
  return out;
}

base::Result<void> check_command(std::string_view command) {
  static const std::string any;
  auto scanned = checked_scan(command, [](const std::string&) { return &any; });
  if (!scanned) return base::fail(scanned.error());
  return {};
}

}  // namespace vmserver::hooks
