// Event values put into commands reach the real sh as plain text in every quoting context.
#include "vmserver/services/hooks/substitution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooks_fixture.h"
#include "log_recorder.h"

namespace hooks_test {
namespace {

using vmserver::hooks::CommandsConfig;
using vmserver::hooks::new_cmanager;
using vmserver::hooks::substitute;

// Each value would do harm or change if the shell read it as code: quotes, command separators,
// substitutions, a backslash, a line feed, a wildcard. One looks like a token and the last is
// empty, which must still give a line.
const std::vector<std::string> kValues = {"my drive", "a'b", "\"", ";touch pwned", "$(touch pwned)", "`touch pwned`",
                                          "\\", "line\nbreak", "*", "@:user:", ""};

// One way in which a command can hold a token, with what is needed to work out the text that sh
// should print for it.
struct Context {
  const char* name;
  std::string word;  // how the command holds the token
  bool quoted_in_double;
};

const std::vector<Context> kContexts = {
    {"outside", "@:v:", false},
    {"single quotes", "'@:v:'", false},
    {"double quotes", "\"@:v:\"", true},
    {"command substitution", "\"$(printf '%s' @:v:)\"", false},
    {"backquotes", "\"`printf '%s' @:v:`\"", false},
};

TEST_F(Hooks, ValuesReachTheShellAsPlainText) {
  CommandsConfig config;
  std::string expected;
  int i = 0;
  for (const auto& context : kContexts) {
    // The command first enters the test folder, so a value that did run would leave its "pwned"
    // file where the check below looks. Output is compared in the order of kContexts, so c0 to c4
    // must run in that order.
    config.root_commands.ret_commands["A"]["c" + std::to_string(i++)] =
        "cd " + q("") + " && printf '%s\\n' " + context.word + " >> out";
  }
  auto manager = new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {{"drive_attached", {"A"}}});
  for (const auto& value : kValues) {
    // The commands append, so lines of the previous value have to go first.
    std::filesystem::remove(dir.file("out"));
    manager->trigger("drive_attached", {{"v", value}, {"user", "alice"}});
    std::string want;
    for (const auto& context : kContexts) {
      // Inside double quotes the single quotes put round a value are ordinary characters and are
      // printed: my drive comes out as 'my drive' there and without them elsewhere.
      std::string seen = context.quoted_in_double ? "'" + value + "'" : value;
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

TEST_F(Hooks, OutsideQuotesTheWordIsThePlainSingleQuotedOne) {
  EXPECT_EQ(*substitute("ls @:driveName: @:driveName:", {{"driveName", "my drive"}}), "ls 'my drive' 'my drive'");
  // A single quote cannot be escaped within single quotes, so the word is closed, an escaped quote
  // is added and the word is opened again.
  EXPECT_EQ(*substitute("ls @:driveName:", {{"driveName", "a'b"}}), "ls 'a'\\''b'");
  // The same value is written in two ways. Within double quotes the double quote and the dollar
  // sign get a backslash, while the single quote stays as it is.
  EXPECT_EQ(*substitute("echo '@:v:' \"@:v:\"", {{"v", "a'b\"$"}}), "echo 'a'\\''b\"$' \"'a'b\\\"\\$'\"");
  // Inserted values are not searched for tokens; other keys stay.
  EXPECT_EQ(*substitute("echo @:v:@:w: @:nope:", {{"v", "@:w:"}, {"w", "x"}}), "echo '@:w:''x' @:nope:");
  // A comment's quote quotes nothing.
  EXPECT_EQ(*substitute("true # don't\necho @:v:", {{"v", "$(id)"}}), "true # don't\necho '$(id)'");
}

TEST_F(Hooks, TheSingleWordAloneWouldRunWhatQuotesHold) {
  // Written the plain way, a value inside the command's own quotes escapes them.
  for (const std::string command : {"printf '%s\\n' ''$(touch pwned)''", "printf '%s\\n' \"'$(touch pwned)'\""}) {
    // The file is removed before each command, so that its presence proves that this very command
    // ran the touch.
    std::filesystem::remove(dir.file("pwned"));
    test_support::run_command("cd " + q("") + " && " + command);
    EXPECT_TRUE(exists("pwned")) << command;
  }
}

TEST_F(Hooks, AHereDocumentTokenOrANulValueRunsNothing) {
  CommandsConfig config;
  // The token stands in the body of a here-document, where quotes are ordinary text and cannot
  // protect a value.
  config.root_commands.ret_commands["A"]["heredoc"] = "cat <<EOF >> " + q("out") + "\n@:v:\nEOF";
  config.root_commands.roo_commands["A"]["plain"] = "echo @:w: >> " + q("out");
  auto manager = new_cmanager(runner, config, vmserver::hooks::store_view(store), {}, {{"drive_attached", {"A"}}});
  vmcontrol::testing::LogRecorder log;
  // The length 3 is needed: without it the string would end at the nul byte and hold only "a".
  manager->trigger("drive_attached", {{"v", "x"}, {"w", std::string("a\0b", 3)}});
  // Neither command got as far as its redirection, which would have created the file. Both are
  // still recorded, with exit code 1.
  EXPECT_FALSE(exists("out"));
  EXPECT_EQ(rows("_as_root", "heredoc").at(0).exit_code, 1);
  EXPECT_EQ(rows("_as_root", "plain").at(0).exit_code, 1);
  auto lines = log.take();
  auto logged = [&](const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_TRUE(logged("Error: error at excecuting command heredoc: the value of \"v\" follows a here-document")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(logged("Error: error at excecuting command plain: the value of \"w\" holds a nul byte")) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace hooks_test
