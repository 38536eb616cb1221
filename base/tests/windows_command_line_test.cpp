/*
 * Checks quoting of single arguments and whole command lines in the Windows style, and reading
 * them back. A string that is quoted and then split again must come back as exactly the original
 * arguments.
 */
#include "base/windows_command_line.h"

#include <gtest/gtest.h>

namespace quelto::base {
namespace {

TEST(WindowsCommandLineTest, QuotesPathsSoTheirBackslashesAndQuotesSurvive) {
  const struct {
    std::string_view arg;
    std::string_view quoted;
  } cases[] = {
      {R"(C:\Users\a b\remote)", R"("C:\Users\a b\remote")"},
      // A trailing backslash is doubled, so it does not escape the closing quote.
      {R"(C:\Users\a b\remote\)", R"("C:\Users\a b\remote\\")"},
      {R"(C:\dir\\)", R"("C:\dir\\\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"", R"("")"},
      {"/home/u/Mivora/components/remote", R"("/home/u/Mivora/components/remote")"},
  };
  // Each case is also split again, and it must give back one argument equal to the input.
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
    // What a reader of the command line gets back is the argument itself.
    const auto back = split_windows_parameters(quote_windows_argument(c.arg));
    ASSERT_EQ(back.size(), 1u) << c.arg;
    EXPECT_EQ(back[0], c.arg);
  }
}

TEST(WindowsCommandLineTest, CommandLinesQuoteOnlyWhatNeedsItAndReadBackUnchanged) {
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{}, R"("powershell")"},
      {{"-NoProfile"}, R"("powershell" -NoProfile)"},
      {{""}, R"("powershell" "")"},
      {{"a b"}, R"("powershell" "a b")"},
      {{"tab\there"}, "\"powershell\" \"tab\there\""},
      {{R"(say "hi")"}, R"("powershell" "say \"hi\"")"},
      {{R"(a"b)"}, R"("powershell" a\"b)"},
      {{R"(a\"b)"}, R"("powershell" a\\\"b)"},
      {{R"(C:\dir\)"}, R"("powershell" C:\dir\)"},
      {{R"(C:\my dir\)"}, R"("powershell" "C:\my dir\\")"},
      {{R"(x\"y z)"}, R"("powershell" "x\\\"y z")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(windows_command_line("powershell", c.args), c.line);
    std::vector<std::string> expected{"powershell"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    // Reading the line back gives the program first and then each argument unchanged.
    EXPECT_EQ(split_windows_parameters(c.line), expected);
  }
}

// The cases trace the parse rules. In "C:\a b\\" the two backslashes before the quote give one
// backslash, and the quote then closes the span. With a single backslash, \" is a literal quote,
// so the span runs on and takes in " --x 1". Three backslashes before a quote give one backslash
// and a literal quote. A doubled quote inside quotes gives one quote. Backslashes not before a
// quote stay as they are.
TEST(WindowsCommandLineTest, SplitsParametersAsTheSystemParserDoes) {
  const struct {
    std::string_view text;
    std::vector<std::string> args;
  } cases[] = {
      {"--port 5000 --token ABC", {"--port", "5000", "--token", "ABC"}},
      {R"(--root "C:\a b\\" --x 1)", {"--root", R"(C:\a b\)", "--x", "1"}},
      {R"(--root "C:\a b\" --x 1)", {"--root", R"(C:\a b" --x 1)"}},
      {"  a\t b  ", {"a", "b"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a""b")", {R"(a"b)"}},
      {R"(x\y\z)", {R"(x\y\z)"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_windows_parameters(c.text), c.args) << c.text;
}

}  // namespace
}  // namespace quelto::base
