/*
 * Checks the install record kept at game/current.json: its exact text when written, what is
 * accepted when read, and the error prefix for each kind of failure. A sample record and its
 * expected text serve as the shared reference, and most tests derive their input by altering one
 * of the two. Reading has three outcomes, namely an error, a success holding no record, and a
 * success holding one.
 */
#include "store/install_state.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brackwen::store {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The second file entry exercises the awkward parts of the format: an unknown size, a non-ASCII
// letter and quotes inside a path.
InstallState sample_state() {
  InstallState state;
  state.version = "0.4.77-alpha";
  state.installed_at = "1752333765";
  state.game_dir = "/r/game/versions/0.4.77-alpha";
  state.executable = "Brackwen.exe";
  state.package = {"client.zip", "ab12", 42};
  state.files = {{"Brackwen.exe", 7, "cd34"}, {"data/caf\xC3\xA9 \"q\".txt", std::nullopt, "ef56"}};
  return state;
}

// Must match sample_state() byte for byte: two-space indentation, fixed member order, null for the
// unknown size, é as plain UTF-8, escaped quotes and a final newline.
constexpr const char* kSampleText = R"({
  "version": "0.4.77-alpha",
  "installedAt": "1752333765",
  "gameDir": "/r/game/versions/0.4.77-alpha",
  "executable": "Brackwen.exe",
  "package": {
    "fileName": "client.zip",
    "sha256": "ab12",
    "size": 42
  },
  "files": [
    {
      "path": "Brackwen.exe",
      "size": 7,
      "sha256": "cd34"
    },
    {
      "path": "data/café \"q\".txt",
      "size": null,
      "sha256": "ef56"
    }
  ]
}
)";

TEST(InstallStateFile, WrittenInItsExactFormAndReadBack) {
  TempDir dir;
  ScopedEnv root("BRACKWEN_INSTALL_ROOT", (dir / "root").string());
  ASSERT_TRUE(write_install_state(sample_state()));
  const auto path = dir / "root/game/current.json";
  EXPECT_EQ(testing::read_file(path), kSampleText);
  // No temporary file is left beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  // The outer check is for a read error, the inner one for a record being there, hence the double
  // dereference below. Rendering what was read must give the same text again, so no field is lost
  // on the way.
  auto read = read_install_state();
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(render_install_state(**read), kSampleText);
}

TEST(InstallStateFile, EmptyFileListIsWrittenAsEmptyArray) {
  InstallState state = sample_state();
  state.files.clear();
  const std::string text = render_install_state(state);
  EXPECT_NE(text.find("\"files\": []\n}\n"), std::string::npos) << text;
}

// A fresh root has no game directory at all, and that is a success without a record, not an error.
// A directory standing where the file belongs is treated the same way.
TEST(InstallStateFile, AbsentFileOrDirectoryMeansNotInstalled) {
  TempDir dir;
  ScopedEnv root("BRACKWEN_INSTALL_ROOT", dir.path().string());
  auto missing = read_install_state();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  std::filesystem::create_directories(dir / "game/current.json");
  auto directory = read_install_state();
  ASSERT_TRUE(directory);
  EXPECT_FALSE(directory->has_value());
}

TEST(InstallStateFile, ReadFailures) {
  TempDir dir;
  ScopedEnv root("BRACKWEN_INSTALL_ROOT", dir.path().string());
  const std::string valid = kSampleText;
  // Takes text by value, so valid stays intact for the following cases. The searched text must
  // occur in it: otherwise find() gives npos and std::string::replace throws.
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name, text, prefix;
  };
  // Bad UTF-8 is reported as a read failure, before any parsing; the other cases are parse
  // failures. A byte-order mark is refused, and installedAt must be a string even though it holds
  // digits.
  const Case cases[] = {
      {"empty", "", "Could not parse install state: "},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, "Could not parse install state: "},
      {"number time", replace(valid, "\"1752333765\"", "1752333765"), "Could not parse install state: "},
      {"no file name", replace(valid, "\"fileName\": \"client.zip\",", ""),
       "Could not parse install state: missing field `fileName`"},
      {"trailing text", valid + "x", "Could not parse install state: "},
      {"invalid UTF-8", replace(valid, "caf\xC3\xA9", "caf\xE9"), "Could not read install state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "game/current.json", c.text);
    auto read = read_install_state();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind(c.prefix, 0), 0u) << read.error();
  }
}

// Members are found by name, unknown ones are ignored, and an empty fileName is valid. Leaving
// fileName out altogether is an error, as ReadFailures shows.
TEST(InstallStateFile, OrderExtraMembersAndEmptyFileNameAreAccepted) {
  auto state = parse_install_state(R"({"files": [], "extra": {"x": 1},
    "package": {"size": 1, "sha256": "s", "fileName": ""},
    "executable": "e", "gameDir": "g", "installedAt": "1", "version": "v"})");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->package.file_name, "");
  EXPECT_EQ(state->version, "v");
}

// A plain file named game blocks the creation of the directory that should hold current.json.
TEST(InstallStateFile, WriteFailsWhenTheStateDirectoryCannotBeCreated) {
  TempDir dir;
  testing::write_file(dir / "root/game", "a file where the directory belongs");
  ScopedEnv root("BRACKWEN_INSTALL_ROOT", (dir / "root").string());
  auto written = write_install_state(sample_state());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("Could not create state directory: ", 0), 0u) << written.error();
}

// The text has no sign, fraction or leading zero, the same shape as the installedAt values in the
// samples.
TEST(UnixSeconds, IsPlainDecimal) {
  auto text = unix_seconds_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(text->front(), '0');
}

}  // namespace
}  // namespace brackwen::store
