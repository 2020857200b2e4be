#include "vmserver/hooks/substitution.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "vmserver/hooks/shell_scanner.h"
#include "vmserver/hooks/shell_tables.h"

namespace vmserver::hooks {
namespace {

using shell::Findings;
using shell::is_static;
using shell::Lookup;
using shell::name_char;
using shell::names_something;
using shell::reach;
using shell::refuse;
using shell::Scanned;
using shell::shells;
using shell::the_value;
using shell::Word;
using shell::Wrapper;
using shell::wrappers;

constexpr int kMaxDepth = 8;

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

// read [-ers] [-a array] [-d delim] [-i text] [-n nchars] [-N nchars] [-p prompt] [-t timeout]
// [-u fd] [name ...]: the array's name and the names take what is read.
bool judge_read(const Args& w, std::size_t i, Findings& f) {
  constexpr std::size_t kAll = std::string::npos;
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

// declare, typeset, local, readonly and export: the names they take, and the values that
// declare and typeset (and the others given -a, -A or -n) may read again as an array's words or
// a name.
bool judge_declaration(const Args& w, std::size_t i, const std::string& name, Findings& f) {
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
  if (name == "read") return judge_read(w, i, f);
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
    return judge_declaration(w, i, name, f);
  }
  return false;
}

// The words that may stand before a command's program: reserved words and assignments.
const std::set<std::string, std::less<>>& reserved_words() {
  static const std::set<std::string, std::less<>> words = {"!",  "{",  "}",    "if",    "then",  "else",  "elif",
                                                           "fi", "do", "done", "while", "until", "coproc"};
  return words;
}

// A program that runs another, w[i] named `name`: the text its options give a shell, or where
// the program it runs begins (none when it runs no other or all is judged).
std::optional<std::size_t> judge_wrapper(const Args& w, std::size_t i, const std::string& name, bool& fed, Findings& f,
                                         int depth) {
  auto wrapper = wrappers().find(name);
  if (!is_static(*w[i]) || wrapper == wrappers().end()) return std::nullopt;  // a program that runs no other
  const Wrapper& how = wrapper->second;
  if (name == "xargs") fed = true;
  if (name == "watch") {  // runs its words, joined, as sh -c text
    for (std::size_t j = i + 1; j < w.size(); ++j) {
      if (!(is_static(*w[j]) && w[j]->text.starts_with("-"))) shell_text(*w[j], name, f, depth);
    }
    return std::nullopt;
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
      return std::nullopt;
    }
    if (o.shell) shell_words = true;
    if (o.takes_next) ++j;
  }
  if (shell_words) {
    for (; j < w.size(); ++j) shell_text(*w[j], name + " -s", f, depth);
    return std::nullopt;
  }
  if (how.reads) {
    reach(f, name + " starts a shell that reads commands from its input");
    return std::nullopt;
  }
  if (name == "env") {
    while (j < w.size() && is_assignment(w[j]->text)) ++j;
  }
  if (name == "time") {  // bash's keyword times a group or a negation too
    while (j < w.size() && is_static(*w[j]) && reserved_words().contains(w[j]->text)) ++j;
  }
  if (name == "command" && i + 1 < w.size() && (w[i + 1]->text == "-v" || w[i + 1]->text == "-V")) return std::nullopt;
  return j + static_cast<std::size_t>(how.operands);
}

// One simple command, its redirections left out: what it runs.
void judge(const std::vector<Word>& all, Findings& f, int depth) {
  Args w;
  for (const Word& x : all) {
    if (!x.redirect) w.push_back(&x);
  }
  const auto& reserved = reserved_words();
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
    auto next = judge_wrapper(w, i, name, fed, f, depth);
    if (!next) return;
    i = *next;
  }
}

void judge_text(const std::string& text, const std::string& runner, Findings& f, int depth) {
  if (depth >= kMaxDepth) return reach(f, runner + " runs text nested too deep to follow");
  static const Lookup none = [](const std::string&) -> const std::string* { return nullptr; };
  Scanned inner = shell::scan(text, none, judge, depth + 1);
  if (inner.findings.reaches) reach(f, "in the text that " + runner + " runs, " + *inner.findings.reaches);
}

base::Result<Scanned> checked_scan(std::string_view command, const Lookup& lookup) {
  Scanned s = shell::scan(command, lookup, judge, 0);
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
