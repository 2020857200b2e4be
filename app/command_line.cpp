/*
 * Turns the argument list into a CommandLine by walking it once from left to right against a table
 * of Option entries. Each entry carries a setter that writes straight into the caller's
 * CommandLine, so the loop itself needs to know only whether an option is boolean. The same table
 * produces the usage text that goes with help and with each error. The first error ends the walk,
 * and what earlier options stored stays in place.
 */
#include "app/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

namespace app {
namespace {

// is_int only changes the usage text; the setter alone decides how a value is parsed. An option
// with neither flag is shown as a string.
struct Option {
  std::string name;
  std::string usage;
  bool is_bool = false;
  bool is_int = false;
  // Stores a value; returns "" or the parser's error text ("parse error", "value out of range").
  std::function<std::string(const std::string&)> set;
};

std::string parse_int(const std::string& text, std::int64_t& out) {
  if (text.empty()) return "parse error";
  // strtoll leaves errno alone on success, so a stale ERANGE from an earlier call would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  // Decimal only: "010" is ten, and "0x10" is no number.
  if (text.front() != '-' && text.front() != '+' && (text.front() < '0' || text.front() > '9')) return "parse error";
  long long v = std::strtoll(text.c_str(), &end, 10);
  // Text after the digits fails here: "12px" stops at "p". This comes before the range check, so
  // an overlong number with trailing text is a parse error.
  if (end == text.c_str() || *end != '\0') return "parse error";
  if (errno == ERANGE) return "value out of range";
  out = v;
  return "";
}

std::string parse_bool(const std::string& text, bool& out) {
  static const std::map<std::string, bool> values = {
      {"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = values.find(text);
  if (it == values.end()) return "parse error";
  out = it->second;
  return "";
}

std::string usage(const std::vector<Option>& options, const std::string& program) {
  std::vector<const Option*> sorted;
  for (const auto& o : options) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->name < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const Option* o : sorted) {
    std::string line = "  -" + o->name;
    if (o->is_int) line += " int";
    else if (!o->is_bool) line += " string";
    // Four characters are "  -" and a one-letter boolean, whose usage fits on the same line; "  -x
    // int" has eight, so its usage starts on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o->usage;
    out += line + "\n";
  }
  return out;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::string& program,
                                bool debug_options, CommandLine& cl) {
  std::vector<Option> options = {
      {"mfa", "Run the MFA app", true, false, [&](const std::string& v) { return parse_bool(v, cl.mfa); }},
      {"url", "URL to run the MFA app on", false, false, [&](const std::string& v) { cl.url = v; return std::string(); }},
      {"x", "X position of the window", false, true, [&](const std::string& v) { return parse_int(v, cl.x); }},
      {"y", "Y position of the window", false, true, [&](const std::string& v) { return parse_int(v, cl.y); }},
      {"w", "Width of the window", false, true, [&](const std::string& v) { return parse_int(v, cl.w); }},
      {"h", "Height of the window", false, true, [&](const std::string& v) { return parse_int(v, cl.h); }},
  };
  if (debug_options) {
    options.push_back({"app-frontend-dir", "Override directory for Varnic frontend files normally served from ZIP",
                       false, false, [&](const std::string& v) { cl.app_frontend_dir = v; return std::string(); }});
    options.push_back({"connect-frontend-dir", "Override directory for Connect frontend files normally served from ZIP",
                       false, false, [&](const std::string& v) { cl.connect_frontend_dir = v; return std::string(); }});
  }
  auto fail = [&](const std::string& text) {
    return ParseOutcome{ParseOutcome::error, text + "\n" + usage(options, program)};
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      // Split at the first "=" only: "-url=a=b" gives url the value "a=b", and "-url=" an empty
      // value that still counts as given.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    if (it == options.end()) {
      if (name == "help" || name == "h") return ParseOutcome{ParseOutcome::help, usage(options, program)};
      return fail("flag provided but not defined: -" + name);
    }
    if (it->is_bool) {
      std::string err = it->set(value.value_or("true"));
      // The default "true" parses, so an error here means a value was given and can be
      // dereferenced.
      if (!err.empty()) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": " + err);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like, so "-x -5" stores -5; the extra step of i keeps it from
      // being read as an option.
      value = args[++i];
    }
    std::string err = it->set(*value);
    if (!err.empty()) return fail("invalid value \"" + *value + "\" for flag -" + name + ": " + err);
  }
  return {};
}

}  // namespace app
