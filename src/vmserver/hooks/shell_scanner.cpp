#include "vmserver/hooks/shell_scanner.h"

#include <algorithm>
#include <utility>

#include "vmserver/hooks/substitution.h"

namespace vmserver::hooks::shell {

void refuse(Findings& f, std::string why) {
  if (!f.refused) f.refused = std::move(why);
}

void reach(Findings& f, std::string how) {
  if (!f.reaches) f.reaches = std::move(how);
}

std::string the_value(const std::string& key) { return "the value of \"" + key + "\""; }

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

// The simple command being read at one level: the command itself, or a command nested in it.
struct Level {
  std::vector<Word> words;
  Word word;
  bool redirect_next = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool ends_word(char c) { return is_blank(c) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')'; }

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

// One pass over the command, keeping track of quoting, of the texts opened inside it and of the
// words of each simple command. A state machine over the quote it stands in: each character is
// read by the function of the current quote, which may open or close a text and change the quote.
class Scanner {
 public:
  Scanner(std::string_view command, const Lookup& lookup, Judge judge, int depth)
      : command_(command), lookup_(lookup), judge_(judge), depth_(depth), n_(command.size()) {}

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
    judge_(levels_.back().words, result_.findings, depth_);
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
      open_frame(next == '('   ? Kind::kCommand
                 : next == '[' ? Kind::kBracket
                               : Kind::kParameter,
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
  const Judge judge_;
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

}  // namespace

Scanned scan(std::string_view command, const Lookup& lookup, Judge judge, int depth) {
  return Scanner(command, lookup, judge, depth).run();
}

}  // namespace vmserver::hooks::shell
