/*
 * Feeds argument lists to app::parse_command_line and checks the outcome kind, the message and the
 * fields filled in a CommandLine. Accepted spellings come first, then a table of rejected inputs
 * and the help request, and finally the exact usage text with debug options on. A fresh
 * CommandLine goes into each parse, so no value carries over between cases.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::vector<std::string> args;
  app::ParseOutcome::Kind kind;
  // Only a prefix, because the usage text follows it in the same message.
  std::string message_start;
};

TEST(CommandLine, ValuesAfterEqualsOrAsNextArgument) {
  app::CommandLine cl;
  // One dash or two are alike, and a value may follow '=' or be the next argument. Only the first
  // '=' splits, so the URL keeps its "?a=b". "016" must be read as decimal 16; octal would give
  // 14.
  auto out = app::parse_command_line({"-mfa", "-url=https://x/y?a=b", "-x", "150", "--y=130", "-w", "016",
                                           "-h=812", "-connect-frontend-dir", "/tmp/f"},
                                          "prog", true, cl);
  ASSERT_EQ(out.kind, app::ParseOutcome::ok) << out.message;
  EXPECT_TRUE(cl.mfa);
  EXPECT_EQ(cl.url, "https://x/y?a=b");
  EXPECT_EQ(cl.x, 150);
  EXPECT_EQ(cl.y, 130);
  EXPECT_EQ(cl.w, 16);
  EXPECT_EQ(cl.h, 812);
  EXPECT_EQ(cl.connect_frontend_dir, "/tmp/f");
}

TEST(CommandLine, BadInputGivesTheParserErrorAndUsage) {
  const std::vector<Case> cases = {
      {{"-x", "abc"}, app::ParseOutcome::error, "invalid value \"abc\" for flag -x: parse error\n"},
      {{"-w", "0x10"}, app::ParseOutcome::error, "invalid value \"0x10\" for flag -w: parse error\n"},
      {{"-w", " 5"}, app::ParseOutcome::error, "invalid value \" 5\" for flag -w: parse error\n"},
      {{"-x=99999999999999999999"}, app::ParseOutcome::error, "invalid value \"99999999999999999999\" for flag -x: value out of range\n"},
      {{"-w"}, app::ParseOutcome::error, "flag needs an argument: -w\n"},
      {{"-nope"}, app::ParseOutcome::error, "flag provided but not defined: -nope\n"},
      {{"-mfa=maybe"}, app::ParseOutcome::error, "invalid boolean value \"maybe\" for -mfa: parse error\n"},
      {{"-app-frontend-dir", "/x"}, app::ParseOutcome::error, "flag provided but not defined: -app-frontend-dir\n"},
      {{"-help"}, app::ParseOutcome::help, "Usage of prog:\n"},
  };
  for (const auto& c : cases) {
    app::CommandLine cl;
    // With debug options off, -app-frontend-dir is rejected just like the unknown -nope.
    auto out = app::parse_command_line(c.args, "prog", /*debug_options=*/false, cl);
    EXPECT_EQ(out.kind, c.kind) << c.args[0];
    EXPECT_TRUE(out.message.starts_with(c.message_start)) << out.message;
    EXPECT_NE(out.message.find("  -h int\n    \tHeight of the window\n"), std::string::npos) << out.message;
  }
}

TEST(CommandLine, UsageListsOptionsByName) {
  app::CommandLine cl;
  auto out = app::parse_command_line({"-bogus"}, "prog", true, cl);
  // Drops the error line about -bogus, so the comparison below covers the usage text to its very
  // end, including the order of the options.
  std::string usage = out.message.substr(out.message.find("Usage of prog:"));
  EXPECT_EQ(usage,
            "Usage of prog:\n"
            "  -app-frontend-dir string\n    \tOverride directory for Varnic frontend files normally served from ZIP\n"
            "  -connect-frontend-dir string\n    \tOverride directory for Connect frontend files normally served from ZIP\n"
            "  -h int\n    \tHeight of the window\n"
            "  -mfa\n    \tRun the MFA app\n"
            "  -url string\n    \tURL to run the MFA app on\n"
            "  -w int\n    \tWidth of the window\n"
            "  -x int\n    \tX position of the window\n"
            "  -y int\n    \tY position of the window\n");
}

}  // namespace
