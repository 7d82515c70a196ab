/*
 * Checks that build_game_arguments turns optional server settings into the game's command line in
 * a fixed order. A table pairs each set of settings with the whole list expected for it, and
 * expect_arguments builds the real list and compares the two. That comparison is made twice, once
 * on masked text and once on the real values, so that a failure can print the lists without the
 * password.
 */
#include "launch/game_arguments.h"

#include <gtest/gtest.h>

namespace brackwen::launch {
namespace {

using manifest::LauncherServer;

// Ends with the equals sign, so whatever follows the prefix in a matching argument is the
// password's value alone.
constexpr std::string_view kPasswordPrefix = "--brackwen-connect-password=";

// The argument list for failure output, with the password's value hidden: it must never reach
// test logs either.
std::string shown(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text += " | ";
    text += argument.starts_with(kPasswordPrefix) ? std::string(kPasswordPrefix) + "<hidden>" : argument;
  }
  return text;
}

void expect_arguments(const std::optional<LauncherServer>& server,
                      const std::vector<std::string>& expected) {
  const auto actual = build_game_arguments(server);
  // Gives a readable difference, but both sides are masked: lists that differ only in the
  // password's value still pass here.
  EXPECT_EQ(shown(actual), shown(expected));
  // Compares the real values. EXPECT_TRUE on a bool prints the text of the expression, where
  // EXPECT_EQ on the vectors would print their elements, password included.
  EXPECT_TRUE(actual == expected) << "the password argument differs";
}

LauncherServer server(std::string host, std::optional<uint16_t> port,
                      std::optional<std::string> transport, std::optional<std::string> password) {
  // LauncherServer takes the password before the transport, the reverse of this helper's
  // parameters. Both are optional strings, so a swap would compile and show up only as wrong
  // arguments.
  return LauncherServer{std::move(host), port, std::move(password), std::move(transport)};
}

TEST(GameArgumentsTest, ServerSettingsBecomeArgumentsInFixedOrder) {
  struct Case {
    const char* name;
    std::optional<LauncherServer> server;
    std::vector<std::string> expected;
  };
  // Values are judged after trimming: host " \t " counts as blank and drops port 7000, the
  // transport and the password with it, while transport "   " drops just its own argument. A
  // missing port becomes 24560, but 0 is a given value and stays 0.
  const std::vector<Case> cases = {
      {"full server", server("alpha.brackwen.example", 24560, "websocket", "quartz-pebble7"),
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=alpha.brackwen.example",
        "--brackwen-port=24560", "--brackwen-transport=websocket",
        "--brackwen-connect-password=quartz-pebble7"}},
      {"no server", std::nullopt, {"--launcher", "--launcher-channel=alpha"}},
      {"blank host hides everything else", server(" \t ", 7000, "tcp", "secret"),
       {"--launcher", "--launcher-channel=alpha"}},
      {"empty host", server("", std::nullopt, std::nullopt, std::nullopt),
       {"--launcher", "--launcher-channel=alpha"}},
      {"host only, default port", server("  host.example \n", std::nullopt, std::nullopt, std::nullopt),
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=host.example",
        "--brackwen-port=24560"}},
      {"port zero is passed as zero", server("h", 0, std::nullopt, std::nullopt),
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=h", "--brackwen-port=0"}},
      {"largest port", server("h", 65535, "", ""),
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=h", "--brackwen-port=65535"}},
      {"blank transport, password kept", server("h", 1, "   ", " s3cret "),
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=h", "--brackwen-port=1",
        "--brackwen-connect-password=s3cret"}},
      {"transport without password", server("h", 2, " udp ", std::nullopt),
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=h", "--brackwen-port=2",
        "--brackwen-transport=udp"}},
      {"blank password dropped", server("h", 3, "ws", "\t"),
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=h", "--brackwen-port=3",
        "--brackwen-transport=ws"}},
      {"inner blanks stay", server(" my host ", 4, "web socket", "pass word"),
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=my host", "--brackwen-port=4",
        "--brackwen-transport=web socket", "--brackwen-connect-password=pass word"}},
      {"unicode white space is trimmed", server("\u3000\u00a0h\u2003", 5, "\u2028ws\u0085", std::nullopt),
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=h", "--brackwen-port=5",
        "--brackwen-transport=ws"}},
      {"non-blank non-ASCII host kept whole", server("h\u00e9\u00e9", 6, std::nullopt, std::nullopt),
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=h\u00e9\u00e9",
        "--brackwen-port=6"}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, because the expectations sit in a helper shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    expect_arguments(c.server, c.expected);
  }
}

}  // namespace
}  // namespace brackwen::launch
