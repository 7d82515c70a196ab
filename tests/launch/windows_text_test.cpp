/*
 * Checks the text built for Windows: command-line quoting and the PowerShell hand-off script. It
 * needs no Windows, because a small parser written here splits command lines by the C runtime's
 * rules. Quoting is compared with fixed strings and also sent through that parser, which must
 * return the original arguments; the PowerShell text is compared with fixed strings only.
 */
#include "launch/windows_text.h"

#include <gtest/gtest.h>

#include "platform/windows_command_line.h"

namespace brackwen::launch {
namespace {

using platform::quote_windows_argument;
using platform::windows_command_line;

// Splits the arguments after the program name the way the Windows C runtime and
// CommandLineToArgvW do: blanks and tabs separate outside quotation marks; 2n backslashes before
// a mark give n and the mark toggles quoting, 2n+1 give n and a literal mark; other backslashes
// are literal; "" inside quotation marks is a literal mark.
std::vector<std::string> windows_parse_arguments(std::string_view line) {
  std::vector<std::string> arguments;
  size_t i = 0;
  // The program name: up to the closing quotation mark, no escapes.
  if (i < line.size() && line[i] == '"') {
    i = line.find('"', 1);
    // Without a closing mark the name takes the whole line and no arguments follow.
    i = i == std::string_view::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Tested after skipping blanks, so trailing blanks add no empty argument, while a pair of
    // quotation marks still does.
    if (i == line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        // Three backslashes before a mark give one backslash and a literal mark. Four give two
        // backslashes and leave the mark for the next pass, which toggles quoting.
        size_t count = 0;
        for (; i < line.size() && line[i] == '\\'; ++i) ++count;
        if (i < line.size() && line[i] == '"') {
          argument.append(count / 2, '\\');
          if (count % 2 == 1) {
            argument += '"';
            ++i;
          }
        } else {
          argument.append(count, '\\');
        }
      } else if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += c;
        ++i;
      }
    }
    // Reached at the end of the line too, so an argument whose quotation was never closed is kept.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

TEST(WindowsCommandLineTest, QuotesOnlyWhereNeeded) {
  // An empty argument needs quotes or it would vanish. Backslashes double only before a mark,
  // including the closing one: in the last case one backslash and a mark become three backslashes
  // and a mark, two for the backslash and one to escape the mark.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--launcher", "--launcher"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& [argument, expected] : cases) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(quote_windows_argument(argument), expected);
  }
}

TEST(WindowsCommandLineTest, EveryArgumentSurvivesParsing) {
  // Mixes blanks, marks and trailing backslashes, where wrong quoting would merge an argument with
  // its neighbour or split it.
  const std::vector<std::string> arguments = {
      "--launcher", "", " ", "a b", "tab\there", "quote\"inside", "\"", "\\", "\\\\",
      "trailing\\", "trailing space\\", "dir with space\\\\", "\\\"", "a\\\\\"b", "x\\y z",
      "--brackwen-connect-password=p \"w\\\" d\\", "new\nline", "\u00e9\u2019", "\"\"",
  };
  const auto line = windows_command_line("C:\\Games\\Brackwen Alpha\\Brackwen.exe", arguments);
  EXPECT_TRUE(line.starts_with("\"C:\\Games\\Brackwen Alpha\\Brackwen.exe\" "));
  EXPECT_EQ(windows_parse_arguments(line), arguments) << line;
  for (const auto& argument : arguments) {
    SCOPED_TRACE(argument);
    // Here "p" takes the program name's place, which the parser skips. Testing each argument alone
    // shows which one broke.
    EXPECT_EQ(windows_parse_arguments("p " + quote_windows_argument(argument)),
              std::vector<std::string>{argument});
  }
}

TEST(PowerShellHandoffTest, ScriptQuotesThePathAsOneLiteral) {
  // PowerShell accepts U+2018 to U+201B as single quotes as well, so each is doubled like the
  // apostrophe. Two apostrophes become four, plus the enclosing pair makes six. A dollar sign or
  // backtick needs nothing, being literal inside single quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\a\\x.exe", "'C:\\Users\\a\\x.exe'"},
      {"C:\\Users\\O'Neil\\x.exe", "'C:\\Users\\O''Neil\\x.exe'"},
      {"\u2018a\u2019b\u201ac\u201bd", "'\u2018\u2018a\u2019\u2019b\u201a\u201ac\u201b\u201bd'"},
      {"''", "''''''"},
      // Neighbours of the quote characters stay single.
      {"\u2017\u201c\u201d\u0060", "'\u2017\u201c\u201d\u0060'"},
      {"$(x) `n \"y\"", "'$(x) `n \"y\"'"},
      {"", "''"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(powershell_single_quoted(text), expected);
  }

  EXPECT_EQ(powershell_handoff_script(4242, "C:\\Users\\O'Neil\u2019s\\Setup.exe"),
            "Wait-Process -Id 4242 -ErrorAction SilentlyContinue; Start-Process -FilePath "
            "'C:\\Users\\O''Neil\u2019\u2019s\\Setup.exe'");
  // The whole script travels as one argument after -Command, blanks and semicolon included.
  const std::vector<std::string> expected = {
      "-NoProfile", "-WindowStyle", "Hidden", "-Command",
      "Wait-Process -Id 7 -ErrorAction SilentlyContinue; Start-Process -FilePath 'C:\\i.exe'"};
  EXPECT_EQ(powershell_handoff_arguments(7, "C:\\i.exe"), expected);
}

}  // namespace
}  // namespace brackwen::launch
