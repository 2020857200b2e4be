// Hook templates against hostile values, run for real: as the program's own user under sh and
// under bash, and as two other users (login shells sh and bash) through the real runuser. Each
// row either gives every value's exact bytes with nothing run, or is refused when the manager
// is made, with the reason.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hooks_fixture.h"
#include "vmserver/hooks/manager.h"
#include "vmserver/hooks/substitution.h"

namespace hooks_test {
namespace {

using vmserver::hooks::CommandsConfig;
using vmserver::hooks::new_cmanager;

// An account made for the test with the given login shell and no home, removed at the end.
class TestUser {
 public:
  // The body uses the member name_, because the parameter has already been moved from. A
  // successful account lookup is the one thing that sets uid_, and both the caller's check and the
  // destructor go by it.
  TestUser(std::string name, const std::string& shell) : name_(std::move(name)) {
    // Making an account needs root. Without it uid_ stays empty and the destructor has nothing to
    // delete.
    if (::geteuid() != 0) return;
    auto made = test_support::run_command("useradd --system --no-create-home --home-dir /nonexistent --shell " + shell +
                                          " " + name_);
    // This failure is not fatal, so the constructor still runs to its end. The test stops later,
    // where it asserts that uid() holds a value.
    if (made.status != 0) ADD_FAILURE() << "useradd " << name_ << ": " << made.output;
    // getpwnam returns a pointer to storage that a later call may overwrite, so the number is
    // copied out at once and the pointer is not kept.
    if (const passwd* pw = ::getpwnam(name_.c_str())) uid_ = pw->pw_uid;
  }
  ~TestUser() {
    // An empty uid_ means no account was found under the name, and then userdel is not run.
    if (uid_) test_support::run_command("userdel " + name_);
  }
  // A copy would run userdel a second time for the same account. The test builds its user in place
  // with optional::emplace, which needs neither a copy nor a move.
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  const std::string& name() const { return name_; }
  std::optional<uid_t> uid() const { return uid_; }

 private:
  std::string name_;
  std::optional<uid_t> uid_;
};

// Decides which tests take a row. kExact rows are run and their files compared byte for byte;
// kRefused rows must fail in new_cmanager and in substitute(), and are never run.
enum class Outcome { kExact, kRefused };

// Rows are filled by position, so a row that sets a flag must first spell out the two texts before
// it. The here-string row ends in "", "\n", true: nothing before the value, the line feed that
// bash adds after it, and bash only.
struct Row {
  const char* name;
  // The command, "OUT" standing for the file it writes the value to.
  std::string command;
  Outcome outcome;
  // kExact: what the file holds around the value; kRefused: the reason's end.
  std::string before_or_why = "", after = "";
  // Counts for kExact rows only. Under a plain sh such a row is left out twice, when the commands
  // are listed and when the files are checked, and the two conditions must stay the same.
  bool bash_only = false;  // bash syntax
  // The expected value loses all its line feeds at the end before the text in `after` is added. A
  // value "a\nb\n" is expected as "a\nb", while line feeds in the middle stay.
  bool trims = false;      // through a command substitution, which drops trailing line feeds
};

// The tail of the reasons where the value would land in text that a shell runs. The test compares
// the whole error text, so this must match the checker's wording to the letter.
const char* const kBothWays = ": it cannot be both the exact value and inert there";

// "@:v:" is the place of the parameter "v". The row with "<@:v:>" shows how a kExact row is read:
// for the value "my drive" its file must hold "<my drive>". Rows of both outcomes may stand in any
// order, since each test picks its own by `outcome`.
std::vector<Row> template_rows() {
  // A std::string, because the rows join it to string literals with +, which does not work between
  // two literals.
  const std::string inert = kBothWays;
  return {
      {"plain", "printf '%s' @:v: > OUT", Outcome::kExact},
      {"double-quoted", "printf '%s' \"@:v:\" > OUT", Outcome::kExact},
      {"inside a double-quoted text", "printf '%s' \"<@:v:>\" > OUT", Outcome::kExact, "<", ">"},
      {"single quotes inside double quotes", "printf '%s' \"'@:v:'\" > OUT", Outcome::kExact, "'", "'"},
      {"between other text", "printf '%s' x@:v:\"y\" > OUT", Outcome::kExact, "x", "y"},
      {"assigned, then used", "x=@:v:; printf '%s' \"$x\" > OUT", Outcome::kExact},
      {"exported to a nested sh", "export V=@:v:; sh -c 'printf %s \"$V\"' > OUT", Outcome::kExact},
      {"an argument of sh -c's text", "sh -c 'printf %s \"$1\" > \"$2\"' sh @:v: OUT", Outcome::kExact},
      {"an argument of bash -c's text", "bash -c 'printf %s \"$1\" > \"$2\"' bash @:v: OUT", Outcome::kExact},
      {"in a command substitution", "printf '%s' \"$(printf '%s' @:v:)\" > OUT", Outcome::kExact, "", "", false, true},
      {"in a case word", "case @:v: in *) printf '%s' @:v: > OUT;; esac", Outcome::kExact},
      {"through xargs without a shell", "printf '%s' @:v: | xargs -0 printf '%s' > OUT", Outcome::kExact},
      {"a here-string", "cat <<< @:v: > OUT", Outcome::kExact, "", "\n", true},
      {"a process substitution", "cat <(printf '%s' @:v:) > OUT", Outcome::kExact, "", "", true},
      {"through a wrapper that runs no shell", "setpriv --nnp env -u X -- printf '%s' @:v: > OUT", Outcome::kExact},
      {"after time -p", "time -p printf '%s' @:v: > OUT 2>/dev/null", Outcome::kExact},
      {"a local assignment", "f() { local x=@:v:; printf '%s' \"$x\" > OUT; }; f", Outcome::kExact},
      {"the value printf -v stores", "printf -v x '%s' @:v:; printf '%s' \"$x\" > OUT", Outcome::kExact, "", "", true},
      {"an array element's value", "a[0]=@:v:; printf '%s' \"${a[0]}\" > OUT", Outcome::kExact, "", "", true},

      {"single-quoted", "printf '%s' '@:v:' > OUT", Outcome::kRefused,
       "stands in single quotes, where a reference to it is not expanded"},
      {"single-quoted in sh -c", "sh -c 'printf %s @:v:' > OUT", Outcome::kRefused,
       "stands in single quotes, where a reference to it is not expanded"},
      {"double-quoted in sh -c", "sh -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"bash -c", "bash -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that bash -c runs" + inert},
      {"a path to sh, options before -c", "/bin/sh -e -x -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"an option cluster", "dash -ec \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that dash -c runs" + inert},
      {"env and nohup before sh", "env A=1 nohup sh -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"a shell named by a variable", "$SHELL -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that $SHELL -c runs" + inert},
      {"a value as the program", "@:v: > OUT", Outcome::kRefused,
       "could reach text that a shell runs (a program a value names reads commands from its input)" + inert},
      {"su -c", "su -c \"printf %s @:v:\" root", Outcome::kRefused, "stands in the text that su -c runs" + inert},
      {"su USER -c", "su root -c \"printf %s @:v:\"", Outcome::kRefused, "stands in the text that su -c runs" + inert},
      {"runuser -c", "runuser -l root --command=\"printf %s @:v:\"", Outcome::kRefused,
       "stands in the text that runuser -c runs" + inert},
      {"runuser -u then sh -c", "runuser -u root -- sh -c \"printf %s @:v:\"", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"after then", "if true; then sh -c \"printf %s @:v:\"; fi", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"in a group", "{ ! bash -c \"printf %s @:v:\"; }", Outcome::kRefused,
       "stands in the text that bash -c runs" + inert},
      {"in a subshell of a command substitution", "x=$( (sh -c \"printf %s @:v:\") )", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"flock -c", "flock /tmp/lock -c \"printf %s @:v:\"", Outcome::kRefused,
       "stands in the text that flock -c runs" + inert},
      {"sudo -s", "sudo -u root -s printf %s @:v:", Outcome::kRefused, "stands in the text that sudo -s runs" + inert},
      {"watch", "watch -n 1 \"printf %s @:v:\"", Outcome::kRefused, "stands in the text that watch runs" + inert},
      {"env -S", "env -S \"sh -c @:v:\"", Outcome::kRefused, "stands in the text that env -S runs" + inert},
      {"eval", "eval printf %s @:v: > OUT", Outcome::kRefused, "stands in the text that eval runs" + inert},
      {"a function that evals its argument", "f() { eval \"$1\"; }; f @:v:", Outcome::kRefused,
       "could reach text that a shell runs (eval runs text that holds an expansion)" + inert},
      {"eval of a double-quoted text", "eval \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that eval runs" + inert},
      {"trap", "trap \"printf %s @:v: > OUT\" EXIT", Outcome::kRefused, "stands in the text that trap runs" + inert},
      {"a variable eval runs", "x=@:v:; eval \"printf %s $x\" > OUT", Outcome::kRefused,
       "could reach text that a shell runs (eval runs text that holds an expansion)" + inert},
      {"xargs with sh -c", "printf '%s\\n' @:v: | xargs -I{} sh -c 'printf %s {}' > OUT", Outcome::kRefused,
       "could reach text that a shell runs (xargs runs sh on its input)" + inert},
      {"xargs with bash and an argument", "printf '%s' @:v: | xargs -0 bash -c 'printf %s \"$1\"' bash > OUT",
       Outcome::kRefused, "could reach text that a shell runs (xargs runs bash on its input)" + inert},
      {"piped into sh", "printf '%s\\n' @:v: | sh > OUT", Outcome::kRefused,
       "could reach text that a shell runs (sh reads commands from its input)" + inert},
      {"a here-string to bash", "bash <<< @:v:", Outcome::kRefused,
       "could reach text that a shell runs (bash reads commands from its input)" + inert},
      {"an argument that sh -c's text evals", "sh -c 'eval \"$1\"' sh @:v:", Outcome::kRefused,
       "could reach text that a shell runs (in the text that sh -c runs, eval runs text that holds an expansion)" +
           inert},
      {"arithmetic over a variable", "x=@:v:; printf '%s' $(( x )) > OUT", Outcome::kRefused,
       "could reach text that a shell runs (arithmetic over names, which bash evaluates again)" + inert},
      {"a [[ ]] comparison of numbers", "x=@:v:; [[ $x -eq 1 ]]", Outcome::kRefused,
       "could reach text that a shell runs (arithmetic over names, which bash evaluates again)" + inert},
      {"options in a variable", "S='sh -c'; $S \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that $S runs" + inert},
      {"options in the arguments", "set -- sh -c; \"$@\" \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that $@ runs" + inert},
      {"a wrapper in a variable", "W=env; $W sh -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that $W runs" + inert},
      {"a shell's options in a variable", "O=-c; sh $O \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that sh $O runs" + inert},
      {"time -p", "time -p sh -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"time of a group", "time { sh -c \"printf %s @:v:\"; }", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"setpriv", "setpriv --reuid 0 --nnp sh -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"unshare", "unshare --propagation private -m sh -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"prlimit", "prlimit --nofile=1024 sh -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"nsenter", "nsenter -t 1 -m sh -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"strace", "strace -f -o /dev/null -e trace=none sh -c \"printf %s @:v:\" > OUT", Outcome::kRefused,
       "stands in the text that sh -c runs" + inert},
      {"sg", "sg root \"printf %s @:v:\" > OUT", Outcome::kRefused, "stands in the text that sg runs" + inert},
      {"sg -c", "sg - root -c \"printf %s @:v:\" > OUT", Outcome::kRefused, "stands in the text that sg runs" + inert},
      {"script -c", "script -qc \"printf %s @:v:\" /dev/null", Outcome::kRefused,
       "stands in the text that script -c runs" + inert},
      {"script --command=", "script -q --command=\"printf %s @:v:\" /dev/null", Outcome::kRefused,
       "stands in the text that script --command runs" + inert},
      {"env -S attached", "env \"-Ssh -c 'printf %s @:v:'\"", Outcome::kRefused,
       "stands in the text that env -S runs" + inert},
      {"env -S in a cluster", "env -iS\"sh -c 'printf %s @:v:'\"", Outcome::kRefused,
       "stands in the text that env -S runs" + inert},
      {"env --split-string=", "env \"--split-string=sh -c 'printf %s @:v:'\"", Outcome::kRefused,
       "stands in the text that env --split-string runs" + inert},
      {"env --split=", "env --split=\"sh -c 'printf %s @:v:'\"", Outcome::kRefused,
       "stands in the text that env --split-string runs" + inert},
      {"printf -v", "printf -v @:v: '%s' x", Outcome::kRefused,
       "stands where printf -v takes a variable's name, whose subscript bash evaluates as arithmetic"},
      {"printf -v of a subscript", "printf -v \"a[@:v:]\" '%s' x", Outcome::kRefused,
       "stands where printf -v takes a variable's name, whose subscript bash evaluates as arithmetic"},
      {"test -v", "test -v @:v:", Outcome::kRefused,
       "stands where test -v takes a variable's name, whose subscript bash evaluates as arithmetic"},
      {"[ -v ]", "[ -v @:v: ]", Outcome::kRefused,
       "stands where [ -v takes a variable's name, whose subscript bash evaluates as arithmetic"},
      {"read", "read -r @:v: <<< x", Outcome::kRefused,
       "stands where read takes a variable's name, whose subscript bash evaluates as arithmetic"},
      {"unset -v", "a=(1); unset -v @:v:", Outcome::kRefused,
       "stands where unset takes a variable's name, whose subscript bash evaluates as arithmetic"},
      {"declare of a name", "declare @:v:=1", Outcome::kRefused,
       "stands where declare takes a variable's name, whose subscript bash evaluates as arithmetic"},
      {"declare -a", "declare -a x=@:v:", Outcome::kRefused,
       "stands in a value that declare may read again as an array's words or as a name"},
      {"declare of an array", "a=(1); declare a=@:v:", Outcome::kRefused,
       "stands in a value that declare may read again as an array's words or as a name"},
      {"local -a", "f() { local -a x=@:v:; }; f", Outcome::kRefused,
       "stands in a value that local may read again as an array's words or as a name"},
      {"export -a", "export -a x=@:v:", Outcome::kRefused,
       "stands in a value that export may read again as an array's words or as a name"},
      {"brace expansion", "{sh,-c,\"printf %s @:v:\"}", Outcome::kRefused,
       "stands in the text that {sh,-c,printf %s } runs" + inert},
      {"brace expansion to eval", "{eval,\"printf %s @:v:\"}", Outcome::kRefused,
       "stands in the text that {eval,printf %s } runs" + inert},
      {"an array subscript", "a[@:v:]=1", Outcome::kRefused,
       "stands in an array subscript, which bash evaluates as arithmetic"},
      {"a variable in an array subscript", "x=@:v:; a[$x]=1", Outcome::kRefused,
       "could reach text that a shell runs (arithmetic over names, which bash evaluates again)" + inert},
      {"a subscript in bash -c's text", "bash -c 'a[$1]=1' bash @:v:", Outcome::kRefused,
       "could reach text that a shell runs (in the text that bash -c runs, arithmetic over names, which bash "
       "evaluates again)" +
           inert},
      {"an alias's text", "alias x=\"@:v:\"", Outcome::kRefused,
       "stands in an alias's text, which a shell reads as commands"},
      {"an alias used later", "alias x='sh -c'\nx \"printf %s @:v:\"", Outcome::kRefused,
       "could reach text that a shell runs (alias defines words that a shell reads as commands)" + inert},
      {"a here-document", "cat > OUT <<EOF\n@:v:\nEOF", Outcome::kRefused,
       "follows a here-document marker and cannot be quoted"},
      {"a quoted here-document", "cat > OUT <<'EOF'\n@:v:\nEOF", Outcome::kRefused,
       "follows a here-document marker and cannot be quoted"},
      {"the last argument by indirection", "f() { printf '%s' \"${!#}\" > OUT; }; f x @:v:", Outcome::kExact, "", "",
       true},
      {"an argument getopts reads", "getopts a: o -a @:v:; printf '%s' \"$OPTARG\" > OUT", Outcome::kExact},
  };
}

// bash's own forms that take a variable's value as a name or as text to run, from its
// expansions (indirection, the transformations) and its builtins that take a variable's name or
// expand their words. `runs`: a value that reaches the form through a reference to its variable
// runs a command under bash; the others let the value choose which variable is set.
struct Evaluating {
  // The inner braces of an entry fill this row and the outer ones the struct. The `false` after
  // the inner closing brace is therefore `runs`, not one of the row's own flags.
  Row row;
  // Read only by the test that runs the forms under bash. A row with false here must still be
  // refused like the others.
  bool runs = true;
};

// Every row here is kRefused. The reasons come in two kinds: the value stands in the form itself,
// as in "getopts a @:v: -a", or it gets there through a variable, as in "x=@:v:; getopts a \"$x\"
// -a". The first reads "stands where ..." or "stands in ...", the second "could reach text ...".
std::vector<Evaluating> evaluating_rows() {
  const std::string inert = kBothWays;
  // Leaves a parenthesis open. Each reason built on it must close it before `inert` is added, or
  // the text will not match the checker's.
  const std::string could = "could reach text that a shell runs (";
  // With x holding "a[$(cmd)]", ${!x} takes that as a name, and working out the subscript runs
  // cmd. The same reason serves variables, loop variables, positional parameters and array
  // elements.
  const std::string indirection =
      could + "indirection, which takes a value as a variable's name and evaluates its subscript as arithmetic)" +
      inert;
  // ${x@P} expands the value as bash expands a prompt string, so a value "$(cmd)" runs cmd
  // although it came from a quoted reference.
  const std::string prompt = could + "a prompt expansion, which runs the command substitutions in a value)" + inert;
  // For a value written straight into the place of a name. name_of("wait -p") gives "stands where
  // wait -p takes a variable's name, ...", without the tail in `inert`.
  auto name_of = [](const std::string& taker) {
    return "stands where " + taker + " takes a variable's name, whose subscript bash evaluates as arithmetic";
  };
  // For a name that comes out of an expansion such as "$x". It captures `could` and `inert` by
  // reference, which is sound because it is called only while this function's return value is
  // being built.
  auto name_from_expansion = [&](const std::string& taker) {
    return could + taker + " takes a variable's name from an expansion, whose subscript bash evaluates as arithmetic)" +
           inert;
  };
  return {
      {{"indirection", "x=@:v:; printf '%s' \"${!x}\" > OUT", Outcome::kRefused, indirection}},
      {{"indirection unquoted, with a default", "x=@:v:; : ${!x:-d}", Outcome::kRefused, indirection}},
      {{"indirection in an assignment", "x=@:v:; y=${!x}", Outcome::kRefused, indirection}},
      {{"indirection of a loop's variable", "for x in @:v:; do printf '%s' ${!x}; done", Outcome::kRefused,
        indirection}},
      {{"indirection of a positional parameter", "f() { printf '%s' \"${!1}\"; }; f @:v:", Outcome::kRefused,
        indirection}},
      {{"indirection of an array's element", "a[0]=@:v:; printf '%s' \"${!a[0]}\"", Outcome::kRefused, indirection}},
      {{"indirection that assigns", "x=@:v:; : \"${!x:=1}\"", Outcome::kRefused, indirection}},
      {{"a prompt expansion", "x=@:v:; printf '%s' \"${x@P}\" > OUT", Outcome::kRefused, prompt}},
      {{"a prompt expansion of the arguments", "set -- @:v:; printf '%s' \"${@@P}\"", Outcome::kRefused, prompt}},
      {{"a prompt expansion of an element", "a[0]=@:v:; printf '%s' \"${a[0]@P}\"", Outcome::kRefused, prompt}},
      {{"wait -p", "sleep 0 & wait -p @:v: -n", Outcome::kRefused, name_of("wait -p")}},
      {{"wait -p in a cluster", "sleep 0 & wait -np @:v:", Outcome::kRefused, name_of("wait -p")}},
      {{"wait -p of a variable", "x=@:v:; sleep 0 & wait -n -p \"$x\"", Outcome::kRefused,
        name_from_expansion("wait -p")}},
      {{"mapfile", "mapfile -t @:v: < /dev/null", Outcome::kRefused, name_of("mapfile")}, false},
      {{"readarray of a variable", "x=@:v:; readarray -t \"$x\" < /dev/null", Outcome::kRefused,
        name_from_expansion("readarray")},
       false},
      {{"mapfile -C", "printf 'x\\n' | mapfile -c 1 -C @:v: a", Outcome::kRefused,
        "stands in the text that mapfile -C runs" + inert}},
      {{"mapfile -C of a variable", "x=@:v:; mapfile -c 1 -C \"$x\" a <<< x", Outcome::kRefused,
        could + "mapfile -C runs text that holds an expansion)" + inert}},
      {{"getopts", "getopts a @:v: -a", Outcome::kRefused, name_of("getopts")}, false},
      {{"getopts of a variable", "x=@:v:; getopts a \"$x\" -a", Outcome::kRefused, name_from_expansion("getopts")},
       false},
      {{"[[ -v ]] of a variable", "x=@:v:; [[ -v $x ]]", Outcome::kRefused, name_from_expansion("[[ -v ]]")}},
      {{"compgen -W", "compgen -W @:v: x", Outcome::kRefused, "stands in the text that compgen -W runs" + inert}},
      {{"compgen -W of a variable", "x=@:v:; compgen -W \"$x\" x", Outcome::kRefused,
        could + "compgen -W runs text that holds an expansion)" + inert}},
      {{"compgen -C", "compgen -C @:v: x", Outcome::kRefused, "stands in the text that compgen -C runs" + inert}},
      {{"jobs -x", "jobs -x sh -c \"printf %s @:v:\"", Outcome::kRefused,
        "stands in the text that sh -c runs" + inert}},
      {{"complete -W", "complete -W @:v: x", Outcome::kRefused, "stands in the text that complete -W runs" + inert},
       false},
  };
}

// Puts the table's rows first and the evaluating forms after them, dropping `runs`. A row's place
// in this vector becomes its number in the run test, where it names both the command and the
// output file.
std::vector<Row> all_rows() {
  std::vector<Row> rows = template_rows();
  for (const auto& e : evaluating_rows()) rows.push_back(e.row);
  return rows;
}

// The values, for a marker file that must never appear: quotes, expansions, separators, line
// feeds, and every byte but NUL. Through the user switch, which takes a while each time, every
// kind at once in a few of them.
std::vector<std::string> values(const std::string& marker, bool all = true) {
  std::string bytes;
  // Starts at 1 because neither an argument nor an environment variable can hold a NUL. The
  // counter is an int, since an unsigned char would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  // The short list packs the quotes, substitutions, separators and line feeds into one value, to
  // keep the number of user switches small.
  if (!all) {
    const std::string kinds = "'\"$(touch " + marker + ")`touch " + marker + "`;touch " + marker + ";\n\\'${PATH}*\n";
    // The mixed text stands on both sides of the bytes and ends in a line feed, so trimming is
    // tried as well. The other three cannot be merged into it: a subscript counts only when the
    // whole value reads as a name, "-n" is an option only as a word of its own, and "@:v:" alone
    // shows whether a value is itself searched for places to fill.
    return {kinds + bytes + kinds, "x[$(touch " + marker + ")]", "-n", "@:v:"};
  }
  // Some values try to close a quote and start a command, some are expansions, and "x[$(...)]" is
  // aimed at arithmetic and variable names. "-n" and "*" would show up as an option taken or a
  // file name expanded. "@:v:" must come back as it is, which a second round of substitution would
  // spoil.
  return {"my drive",
          "a'b",
          "\"",
          "'\"'\"",
          ";touch " + marker,
          "$(touch " + marker + ")",
          "`touch " + marker + "`",
          "x[$(touch " + marker + ")]",
          "'; touch " + marker + "; echo '",
          "\"; touch " + marker + "; echo \"",
          "a\ntouch " + marker + "\n",
          "\\'; touch " + marker + "; echo \\'",
          "-n",
          "*",
          "@:v:",
          "${PATH}",
          bytes};
}

// The path goes in unquoted, so `out` must hold no blanks or characters special to the shell.
// Every "OUT" is replaced, so a row must not use these capitals for anything else.
std::string with_out(std::string command, const std::string& out) {
  // The search goes on behind the inserted path, so an "OUT" within the path itself is not
  // replaced again, which might never end. With "cat > OUT" and "/t/o" the match is at 6, the next
  // search starts at 10, the end of the new text, and the loop stops.
  for (auto at = command.find("OUT"); at != std::string::npos; at = command.find("OUT", at + out.size())) {
    command.replace(at, 3, out);
  }
  return command;
}

// Refused ones: when the manager is made, whichever list holds them, and by substitute() too.
TEST_F(Hooks, TemplatesThatCannotHoldAValueAreRefusedWhenTheManagerIsMade) {
  for (const Row& row : all_rows()) {
    // The kExact rows are left to the test that runs them.
    if (row.outcome != Outcome::kRefused) continue;
    const std::string command = with_out(row.command, dir.file("out"));
    // A new config on each pass holds this one command alone, under "A" and "c", so the error can
    // be about nothing else.
    for (const bool root : {true, false}) {
      CommandsConfig config;
      (root ? config.root_commands.roo_commands : config.user_commands.ret_commands)["A"]["c"] = command;
      // No event is tied to the list "A" here, unlike in the run test. The refusal must come from
      // making the manager, not from a trigger.
      auto manager = new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {});
      EXPECT_FALSE(manager) << row.name;
      // A manager that was made carries no error to compare. The failure is already recorded, and
      // the remaining rows are still checked.
      if (manager) continue;
      // The whole message is compared. For the row "test -v" it reads: command "c" of "A": the
      // value of "v" stands where test -v takes a variable's name, and so on to the end of the
      // row's reason.
      EXPECT_EQ(manager.error().text(), "command \"c\" of \"A\": the value of \"v\" " + row.before_or_why) << row.name;
    }
    // The refusal depends on the template and not on the value, so a harmless "my drive" must be
    // refused just as the hostile ones are.
    for (const auto& value : values(dir.file("pwned"))) {
      EXPECT_FALSE(vmserver::hooks::substitute(command, {{"v", value}})) << row.name;
    }
  }
  // Where a value is an argument of the program that switches users or of one that runs
  // another, and nothing runs it as text, it stays allowed.
  for (const std::string command :
       {"su @:v: -c 'id' && sudo -u @:v: mkdir -p /home/@:v:/drives", "runuser -u @:v: -- ls \"/mnt/@:v:\"",
        "timeout 5 nice -n 3 mount --bind \"/mnt/@:v:\" /x", "echo \"@:v: attached\" | logger -t hooks",
        "find /mnt -name @:v: -exec ls {} \\;", "[ -n @:w: ] || echo @:v:", "\"$HOME/bin/attach\" @:v:",
        "printf '%s\\n' \"${!#}\" \"${!a[@]}\" \"${!a[*]}\" \"${!VARNIC*}\" \"${!}\" \"${x@Q}\" \"${x@E}\" @:v:",
        "wait -n; wait -f; mapfile -t lines < /dev/null; echo @:v:", "getopts ab opt @:v:",
        "[[ -v HOME ]] && echo @:v:", "compgen -W 'a b' -- @:v:", "jobs -l @:v:"}) {
    // These are only checked, never run. Several look close to refused forms: "${!#}" is the last
    // argument, "${!a[@]}" an array's keys, "${!VARNIC*}" the names with a prefix and "${!}" the
    // last background process, none of which takes a value as a name. A rule made too broad in the
    // checker shows up here.
    EXPECT_TRUE(vmserver::hooks::check_command(command)) << command;
  }
}

// How the others run: as the program's own user or as another one, under sh or bash.
struct Way {
  // Becomes the end of the test's name, so it must be unique among the ways and hold only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  // Selects the user list over the root list, the short list of values and a made account. False
  // means the user the test process itself runs as, root or not.
  bool other_user;
  // Also lets the bash_only rows in. For another user bash comes as the login shell, for the
  // process's own user through a script named sh that is put first in PATH.
  bool bash;
};

// GoogleTest finds this by the namespace of Way, so the two must stay together. Without it a
// failure would print the struct's raw bytes.
void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

// Hooks already brings in ::testing::Test, as TEST_F needs it. The parameter is therefore added
// through WithParamInterface, since TestWithParam would bring a second Test base.
class Templates : public Hooks, public ::testing::WithParamInterface<Way> {
 protected:
  // A folder every test user may write in (its parents open to all).
  test_support::TempDir shared{"hooks-users", "/tmp"};
};

INSTANTIATE_TEST_SUITE_P(Ways, Templates,
                         ::testing::Values(Way{"RootSh", false, false}, Way{"RootBash", false, true},
                                           Way{"OtherUserSh", true, false}, Way{"OtherUserBash", true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// Each row writes its own file, which holds the value's exact bytes and belongs to the user the
// command ran as; no value ran anything.
TEST_P(Templates, EveryOtherRowGivesTheExactValueAndRunsNothing) {
  // All the rows are put in one list, tied to one event, and the event is triggered once for each
  // value. After each trigger every row's file is compared, its owner checked and the marker
  // looked for.
  const Way way = GetParam();
  // Declared before the manager, and locals are destroyed in reverse order, so the account is
  // removed only after the manager is gone.
  std::optional<TestUser> user;
  if (way.other_user) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user and switch to it";
    // The new account must be able to create its output files here. chmod sets the mode exactly,
    // whereas a mode given at creation would be cut by the umask.
    ASSERT_EQ(::chmod(shared.str().c_str(), 0777), 0);
    // The process number keeps test runs at the same time apart, and the last letter the two
    // shells: process 1234 makes "vhk1234b" for bash and "vhk1234s" for sh.
    user.emplace("vhk" + std::to_string(::getpid()) + (way.bash ? "b" : "s"), way.bash ? "/bin/bash" : "/bin/sh");
    // Fatal, because the owner check further down reads this number without testing it again.
    ASSERT_TRUE(user->uid());
  }
  std::optional<ScopedEnv> path;
  if (way.bash && !way.other_user) {
    // bash as the sh the runner starts.
    dir.write("bash/sh", "#!/bin/sh\nexec bash \"$@\"\n");
    ::chmod(dir.file("bash/sh").c_str(), 0755);
    // The script's folder comes first so that a lookup of sh finds it, and the old PATH stays
    // behind it for bash and the other programs. The script names /bin/sh in full and so does not
    // start itself. It runs bash under its own name, since bash called as sh would switch to its
    // POSIX mode.
    path.emplace("PATH", dir.file("bash") + ":" + ::getenv("PATH"));
  }
  // In the shared folder, which the other user may write to. In a folder closed to that user a
  // command that did run could not leave the marker, and the test would pass wrongly.
  const std::string marker = shared.file("pwned");
  const auto all = all_rows();
  CommandsConfig config;
  // A reference into `config`, so the loop below fills the config itself. It has to be filled
  // before the manager is made from it.
  auto& list = way.other_user ? config.user_commands.ret_commands["A"] : config.root_commands.ret_commands["A"];
  for (std::size_t r = 0; r < all.size(); ++r) {
    if (all[r].outcome == Outcome::kExact && (way.bash || !all[r].bash_only)) {
      // The row's number ties the three together: row 3 is the command "row3", and it writes
      // "out3".
      list["row" + std::to_string(r)] = with_out(all[r].command, shared.file("out" + std::to_string(r)));
    }
  }
  // One refused command fails the whole manager, so this also proves that every kExact row passes
  // the check. The event is tied to "A", so a single trigger runs all the rows.
  auto manager = new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {{"drive_attached", {"A"}}});
  ASSERT_TRUE(manager) << manager.error().text();
  for (const auto& value : values(marker, !way.other_user)) {
    // A file left from the last value could hide a command that did not run this time. Numbers
    // without a file do no harm, as remove() just returns false for them.
    for (std::size_t r = 0; r < all.size(); ++r) std::filesystem::remove(shared.file("out" + std::to_string(r)));
    vmserver::hooks::Parameters p = {{"v", value}};
    // The name of the account to run as. Its number is what the owner of each output file is
    // compared with.
    if (user) p["user"] = user->name();
    (*manager)->trigger("drive_attached", p);
    // The files are read as soon as trigger() returns, so the test relies on the commands having
    // ended by then.
    for (std::size_t r = 0; r < all.size(); ++r) {
      const Row& row = all[r];
      // The same choice as when the list was filled. A row let in here but not there would have no
      // file.
      if (row.outcome != Outcome::kExact || (row.bash_only && !way.bash)) continue;
      std::string want = value;
      if (row.trims) {
        while (want.ends_with('\n')) want.pop_back();
      }
      const std::string out = shared.file("out" + std::to_string(r));
      // For the here-string row and the value "-n" the file must hold "-n" and one line feed: an
      // empty text before, the value, then "\n".
      EXPECT_EQ(test_support::read_file(out), row.before_or_why + want + row.after)
          << row.name << ", value " << testing::PrintToString(value);
      struct stat st{};
      // Fatal, because `st` starts as zeros and an owner of 0 would pass for root's.
      ASSERT_EQ(::stat(out.c_str(), &st), 0) << row.name;
      EXPECT_EQ(st.st_uid, user ? *user->uid() : ::geteuid()) << row.name;
    }
    // Looked at once per value, after all the rows, so a failure names the value and not the row.
    // The marker is not removed in between, so after one failure the later values fail too.
    EXPECT_FALSE(std::filesystem::exists(marker)) << testing::PrintToString(value);
  }
}

// The forms of the table are no caution on paper: where the checker let one pass, the reference
// it gives a value would make bash run what the value holds (dash has none of these forms).
TEST_F(Hooks, BashRunsAValueThatReachesAnEvaluatingForm) {
  const std::string marker = dir.file("ran");
  const std::string bash_runs = "/bin/bash";
  // The forms exist only in bash, so without it there is nothing to show.
  if (!std::filesystem::exists(bash_runs)) GTEST_SKIP() << "no bash here";
  for (const auto& e : evaluating_rows()) {
    if (!e.runs) continue;
    std::string text = with_out(e.row.command, dir.file("out"));
    // Puts in a quoted reference by hand, in place of the checker's own substitution, which
    // refuses these rows. "x=@:v:; y=${!x}" becomes "x=\"${VARNIC_HOOK_VALUE_1}\"; y=${!x}". The
    // search may go on from the same spot, since the new text holds no "@:v:".
    for (auto at = text.find("@:v:"); at != std::string::npos; at = text.find("@:v:", at)) {
      // Where the place already stands in double quotes, as in the jobs -x row, the added quotes
      // close and reopen them. The reference is then unquoted and bash splits its value into words
      // at blanks.
      text.replace(at, 4, "\"${VARNIC_HOOK_VALUE_1}\"");
    }
    // One value that runs is enough, as the forms differ in what they take: a name needs the
    // command inside a subscript, a prompt takes a bare substitution, and mapfile -C or compgen -C
    // takes a plain command.
    bool ran = false;
    // A word that splits into words apart (the text of jobs -x sh -c) runs one without blanks.
    for (const std::string& value :
         {"a[$(touch " + marker + ")]", "$(touch " + marker + ")", "touch " + marker, "$(touch${IFS}" + marker + ")"}) {
      // Removed before every try, so each value is judged on its own while `ran` keeps an earlier
      // success.
      std::filesystem::remove(marker);
      // The value travels only in the environment, so any command that runs comes from the form's
      // reading of the variable and not from the text given to bash. Input comes from /dev/null,
      // so nothing waits for a terminal.
      test_support::run_command("cd " + q("") + " && env VARNIC_HOOK_VALUE_1=" + test_support::shell_quote(value) +
                                " bash -c " + test_support::shell_quote(text) + " </dev/null >/dev/null 2>&1");
      ran = ran || std::filesystem::exists(marker);
    }
    EXPECT_TRUE(ran) << e.row.name << ": " << text;
  }
}

}  // namespace
}  // namespace hooks_test
