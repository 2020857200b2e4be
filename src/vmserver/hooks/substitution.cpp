#include "vmserver/hooks/substitution.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace vmserver::hooks {
namespace {

// kAnsiC is bash's $'...', where a backslash escapes the next character, the quote included.
enum class Quote { kNone, kSingle, kDouble, kAnsiC };

// A text that began inside the command and ends at its own closer. Only a command substitution
// can hold a value: in the others the shell evaluates the text again or takes quotes otherwise
// than a quoted word needs (arithmetic evaluates a variable's text, subscripts included, and
// runs the command substitutions in it).
enum class Kind {
  kCommand,     // $( ... )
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

std::string escape_quotes(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_for_double(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '$' || c == '`' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string encode(std::string_view value, Quote quote) {
  switch (quote) {
    case Quote::kNone: return "'" + escape_quotes(value) + "'";
    case Quote::kSingle: return escape_quotes(value);
    case Quote::kDouble: return "'" + escape_for_double(value) + "'";
    case Quote::kAnsiC: break;
  }
  return {};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool ends_word(char c) { return is_blank(c) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')'; }

// The value a token stands for, or null to leave the token as it is.
using Lookup = std::function<const std::string*(const std::string& key)>;

// One pass over the command, keeping track of quoting and of the texts opened inside it.
// Inserted values are never scanned again.
base::Result<std::string> scan(std::string_view command, const Lookup& lookup) {
  std::string out;
  Quote quote = Quote::kNone;
  std::vector<Frame> frames;
  int depth = 0;  // parentheses, brackets or braces open in the innermost frame
  bool here_document = false;
  bool word_start = true;
  const std::size_t n = command.size();
  std::size_t i = 0;
  auto open_frame = [&](Kind kind) {
    frames.push_back(Frame{kind, quote, depth});
    quote = Quote::kNone;
    depth = 0;
  };
  auto close_frame = [&] {
    quote = frames.back().outer;
    depth = frames.back().outer_depth;
    frames.pop_back();
  };
  auto in = [&](Kind kind) { return !frames.empty() && frames.back().kind == kind; };
  auto take = [&](std::size_t count) {
    out += command.substr(i, count);
    i += count;
  };
  while (i < n) {
    if (command.substr(i).starts_with("@:")) {
      const std::size_t end = command.find(':', i + 2);
      if (end != std::string_view::npos) {
        const std::string key(command.substr(i + 2, end - i - 2));
        if (const std::string* value = lookup(key)) {
          const std::string where = "the value of \"" + key + "\" ";
          if (here_document) return base::fail(where + "follows a here-document marker and cannot be quoted");
          if (quote == Quote::kAnsiC) return base::fail(where + "stands in $'...' quotes and cannot be quoted");
          auto unsafe = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.kind != Kind::kCommand; });
          if (unsafe != frames.end()) {
            return base::fail(where + "stands in " + context_name(unsafe->kind) + " and cannot be quoted");
          }
          if (value->find('\0') != std::string::npos) return base::fail(where + "holds a NUL byte");
          out += encode(*value, quote);
          i = end + 1;
          word_start = false;
          continue;
        }
      }
    }
    const char c = command[i];
    const char next = i + 1 < n ? command[i + 1] : '\0';
    if (quote == Quote::kSingle) {
      if (c == '\'') quote = Quote::kNone;
      take(1);
      word_start = false;
      continue;
    }
    if (c == '\\' && i + 1 < n) {
      take(2);
      word_start = false;
      continue;
    }
    if (quote == Quote::kAnsiC) {
      if (c == '\'') quote = Quote::kNone;
      take(1);
      continue;
    }
    if (c == '$' && next == '(' && i + 2 < n && command[i + 2] == '(') {
      take(3);
      open_frame(Kind::kArithmetic);
      word_start = false;
      continue;
    }
    if (c == '$' && (next == '(' || next == '[' || next == '{')) {
      take(2);
      open_frame(next == '(' ? Kind::kCommand : next == '[' ? Kind::kBracket : Kind::kParameter);
      word_start = next == '(';
      continue;
    }
    if (c == '`') {
      take(1);
      if (quote == Quote::kNone && in(Kind::kBackquote)) {
        close_frame();
      } else {
        open_frame(Kind::kBackquote);
      }
      word_start = true;
      continue;
    }
    if (quote == Quote::kDouble) {
      if (c == '"') quote = Quote::kNone;
      take(1);
      word_start = false;
      continue;
    }
    // Unquoted text.
    const bool arithmetic = in(Kind::kArithmetic) || in(Kind::kBracket);
    if (c == '#' && word_start && !arithmetic) {
      // A comment: its quotes quote nothing.
      const std::size_t line_end = command.find('\n', i);
      take((line_end == std::string_view::npos ? n : line_end) - i);
      continue;
    }
    if (c == '<' && next == '<' && !arithmetic) {
      here_document = true;
      take(2);
      word_start = false;
      continue;
    }
    if (word_start && c == '(' && next == '(') {
      take(2);
      open_frame(Kind::kArithmetic);
      word_start = false;
      continue;
    }
    if (word_start && c == '[' && next == '[' && (i + 2 >= n || is_blank(command[i + 2]))) {
      take(2);
      open_frame(Kind::kTest);
      word_start = true;
      continue;
    }
    if (in(Kind::kTest) && word_start && c == ']' && next == ']' && (i + 2 >= n || ends_word(command[i + 2]))) {
      take(2);
      close_frame();
      word_start = false;
      continue;
    }
    if (c == '$' && next == '\'') {
      take(2);
      quote = Quote::kAnsiC;
      word_start = false;
      continue;
    }
    if (in(Kind::kArithmetic) && depth == 0 && c == ')' && next == ')') {
      take(2);
      close_frame();
      word_start = false;
      continue;
    }
    const char opener = in(Kind::kBracket) ? '[' : in(Kind::kParameter) ? '{' : '(';
    const char closer = in(Kind::kBracket) ? ']' : in(Kind::kParameter) ? '}' : ')';
    if (c == '\'') {
      quote = Quote::kSingle;
    } else if (c == '"') {
      quote = Quote::kDouble;
    } else if (c == opener) {
      ++depth;
    } else if (c == closer) {
      if (depth > 0) {
        --depth;
      } else if (in(Kind::kCommand) || in(Kind::kBracket) || in(Kind::kParameter)) {
        take(1);
        close_frame();
        word_start = false;
        continue;
      }
    }
    take(1);
    word_start = quote == Quote::kNone && ends_word(c);
  }
  return out;
}

}  // namespace

base::Result<std::string> substitute(std::string_view command, const Parameters& values) {
  return scan(command, [&](const std::string& key) -> const std::string* {
    auto value = values.find(key);
    return value == values.end() ? nullptr : &value->second;
  });
}

base::Result<void> check_command(std::string_view command) {
  static const std::string any;
  auto scanned = scan(command, [](const std::string&) { return &any; });
  if (!scanned) return base::fail(scanned.error());
  return {};
}

}  // namespace vmserver::hooks
