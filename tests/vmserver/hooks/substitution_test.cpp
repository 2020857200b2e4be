// Event values put into commands reach the real sh and bash as plain text in every quoting
// context that can hold them; a command with a token anywhere else is refused when loaded.
#include "vmserver/hooks/substitution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "hooks_fixture.h"
#include "vmcontrol/log_recorder.h"

namespace hooks_test {
namespace {

using vmserver::hooks::CommandsConfig;
using vmserver::hooks::new_cmanager;
using vmserver::hooks::substitute;

// The last two escaped the quoting of arithmetic and of bash's $'...' once.
const std::vector<std::string> kValues = {"my drive",       "a'b",           "\"", ";touch pwned", "$(touch pwned)",
                                          "`touch pwned`",  "\\",            "line\nbreak", "*", "@:user:", "",
                                          "x[$(touch pwned)]", "\\'; touch pwned; echo \\'"};

struct Context {
  const char* name;
  std::string word;  // how the command holds the token
  // Empty where the value is substituted; else why the load-time refusal says it is refused.
  std::string refused;
};

const std::string kNoQuoting = " and cannot be quoted";

const std::vector<Context> kContexts = {
    {"outside", "@:v:", ""},
    {"single quotes", "'@:v:'", "stands in single quotes, where a reference to it is not expanded"},
    {"double quotes", "\"@:v:\"", ""},
    {"command substitution", "\"$(printf '%s' @:v:)\"", ""},
    {"command substitution in double quotes", "\"$(printf '%s' \"@:v:\")\"", ""},
    {"backquotes", "\"`printf '%s' @:v:`\"", "stands in backquotes" + kNoQuoting},
    {"arithmetic", "$(( @:v: + 1 ))", "stands in an arithmetic expression" + kNoQuoting},
    {"arithmetic in double quotes", "\"$(( @:v: ))\"", "stands in an arithmetic expression" + kNoQuoting},
    {"command substitution in arithmetic", "$(( $(printf '%s' @:v:) ))",
     "stands in an arithmetic expression" + kNoQuoting},
    {"arithmetic command", "x; (( @:v: ))", "stands in an arithmetic expression" + kNoQuoting},
    {"bracket arithmetic", "$[ @:v: ]", "stands in an arithmetic expression" + kNoQuoting},
    {"ANSI-C quotes", "$'Drive: @:v:'", "stands in $'...' quotes" + kNoQuoting},
    {"parameter expansion", "${x:-@:v:}", "stands in a parameter expansion" + kNoQuoting},
    {"parameter expansion in double quotes", "\"${x:-@:v:}\"", "stands in a parameter expansion" + kNoQuoting},
    {"test", "x; [[ @:v: -eq 1 ]]", "stands in a [[ ]] test" + kNoQuoting},
    {"here-document", "x <<EOF\n@:v:\nEOF", "follows a here-document marker" + kNoQuoting},
};

std::string command_of(const Context& context, const std::string& folder) {
  return "cd " + folder + " && printf '%s\\n' " + context.word + " >> out";
}

// Runs each substituted context under /bin/sh and under bash (a "sh" first on PATH).
TEST_F(Hooks, ValuesReachTheShellAsPlainText) {
  dir.write("bash/sh", "#!/bin/sh\nexec bash \"$@\"\n");
  ::chmod(dir.file("bash/sh").c_str(), 0755);
  for (const bool bash : {false, true}) {
    SCOPED_TRACE(bash ? "bash" : "sh");
    std::optional<ScopedEnv> path;
    if (bash) path.emplace("PATH", dir.file("bash") + ":" + ::getenv("PATH"));
    ASSERT_EQ(runner->run_and_capture_exit_code("test -n \"$BASH_VERSION\"", "").exit_code, bash ? 0 : 1);
    CommandsConfig config;
    int i = 0;
    for (const auto& context : kContexts) {
      if (context.refused.empty()) {
        config.root_commands.ret_commands["A"]["c" + std::to_string(i++)] = command_of(context, q(""));
      }
    }
    auto manager = *new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {{"drive_attached", {"A"}}});
    for (const auto& value : kValues) {
      std::filesystem::remove(dir.file("out"));
      manager->trigger("drive_attached", {{"v", value}, {"user", "alice"}});
      std::string want;
      for (const auto& context : kContexts) {
        if (!context.refused.empty()) continue;
        std::string seen = value;
        // A command substitution drops trailing line feeds.
        if (context.word.find("printf") != std::string::npos) {
          while (seen.ends_with('\n')) seen.pop_back();
        }
        want += seen + "\n";
      }
      EXPECT_EQ(read("out"), want) << value;
      EXPECT_FALSE(exists("pwned")) << value;
    }
  }
}

TEST_F(Hooks, ATokenWhereNoQuotingHoldsIsRefusedAtLoad) {
  for (const auto& context : kContexts) {
    if (context.refused.empty()) continue;
    SCOPED_TRACE(context.name);
    CommandsConfig config;
    config.user_commands.roo_commands["A-async"]["c"] = command_of(context, q(""));
    auto manager = new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {});
    ASSERT_FALSE(manager);
    const std::string why = "the value of \"v\" " + context.refused;
    EXPECT_EQ(manager.error().text(), "command \"c\" of \"A-async\": " + why);
    // A manager made some other way runs nothing for them either.
    for (const auto& value : kValues) {
      auto text = substitute(command_of(context, q("")), {{"v", value}});
      ASSERT_FALSE(text) << value;
      EXPECT_EQ(text.error().text(), why);
    }
  }
  // Tokens of other texts than the command's own stay refused in nested contexts too.
  EXPECT_FALSE(vmserver::hooks::check_command("echo \"$(echo `echo @:v:`)\""));
  EXPECT_FALSE(vmserver::hooks::check_command("echo $(( $(( 1 )) + @:v: ))"));
  // What the shell ends lets the text after it be substituted as usual.
  for (const std::string command : {"echo $(( 1 << 2 )) @:v:", "echo ${x:-'}'} @:v:", "echo $'\\'' @:v:",
                                    "[[ -n x ]] && echo @:v:", "echo $[1] `echo` ((1)) @:v:"}) {
    EXPECT_TRUE(vmserver::hooks::check_command(command)) << command;
  }
}

// A token becomes a quoted reference to a variable that holds the value: one variable per key,
// numbered in order of first use.
TEST_F(Hooks, ATokenBecomesAQuotedReferenceToItsVariable) {
  auto two = substitute("ls @:driveName: \"at @:driveName:\" @:user:", {{"driveName", "a'b"}, {"user", "u"}});
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->text,
            "ls \"${VARNIC_HOOK_VALUE_1}\" \"at ${VARNIC_HOOK_VALUE_1}\" \"${VARNIC_HOOK_VALUE_2}\"");
  EXPECT_EQ(two->variables, (vmcontrol::ShellVariables{{"VARNIC_HOOK_VALUE_1", "a'b"}, {"VARNIC_HOOK_VALUE_2", "u"}}));
  // Inserted values are not searched for tokens; other keys stay.
  auto kept = substitute("echo @:v:@:w: @:nope:", {{"v", "@:w:"}, {"w", "x"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, "echo \"${VARNIC_HOOK_VALUE_1}\"\"${VARNIC_HOOK_VALUE_2}\" @:nope:");
  EXPECT_EQ(kept->variables, (vmcontrol::ShellVariables{{"VARNIC_HOOK_VALUE_1", "@:w:"}, {"VARNIC_HOOK_VALUE_2", "x"}}));
  // A comment's quote quotes nothing.
  auto comment = substitute("true # don't\necho @:v:", {{"v", "$(id)"}});
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->text, "true # don't\necho \"${VARNIC_HOOK_VALUE_1}\"");
  // A command without tokens has no variables.
  EXPECT_EQ(substitute("echo hi", {{"v", "x"}})->variables.size(), 0u);
}

TEST_F(Hooks, TheSingleWordAloneWouldRunWhatQuotesHold) {
  // Written the plain way, a value inside the command's own quotes escapes them.
  for (const std::string command : {"printf '%s\\n' ''$(touch pwned)''", "printf '%s\\n' \"'$(touch pwned)'\""}) {
    std::filesystem::remove(dir.file("pwned"));
    test_support::run_command("cd " + q("") + " && " + command);
    EXPECT_TRUE(exists("pwned")) << command;
  }
  // What the single word made of the two values that once escaped would run: arithmetic
  // evaluates what its quotes hold, and bash's $'...' takes \' as a quote, not as its end.
  struct Script {
    const char* shell;
    std::string text;
  };
  for (const auto& script : {Script{"sh", R"(echo $(( 'x[$(touch pwned)]' + 1 )))"},
                             Script{"bash", R"(echo $(( 'x[$(touch pwned)]' + 1 )))"},
                             Script{"bash", R"(printf '%s\n' $'Drive: \'\''; touch pwned; echo \'\''')"}}) {
    std::filesystem::remove(dir.file("pwned"));
    dir.write("script", script.text + "\n");
    test_support::run_command("cd " + q("") + " && " + script.shell + " script");
    EXPECT_TRUE(exists("pwned")) << script.shell << ": " << script.text;
  }
}

TEST_F(Hooks, ANulValueRunsNothing) {
  CommandsConfig config;
  config.root_commands.roo_commands["A"]["plain"] = "echo @:w: >> " + q("out");
  auto manager = *new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {{"drive_attached", {"A"}}});
  vmcontrol::testing::LogRecorder log;
  manager->trigger("drive_attached", {{"w", std::string("a\0b", 3)}});
  EXPECT_FALSE(exists("out"));
  EXPECT_EQ(rows("_as_root", "plain").at(0).exit_code, 1);
  auto lines = log.take();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Error: error at excecuting command plain: the value of \"w\" holds a nul byte");
  })) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace hooks_test
