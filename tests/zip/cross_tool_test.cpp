// Archives written by other tools: committed 7-Zip fixtures, and archives that Python's
// zipfile and Info-ZIP zip write during the test when they are installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/temp_dir.h"
#include "zip/zip_reader.h"
#include "zip/zip_test_support.h"

namespace brackwen::zip {
namespace {

namespace fs = std::filesystem;
using testing::read_entry;

// Without the variable, paths are relative to the current directory, so the tests must then run
// from the source root.
fs::path source_root() {
  const char* root = std::getenv("BRACKWEN_TEST_DATA");
  return root != nullptr ? fs::path(root) : fs::path(".");
}

fs::path tools_dir() { return source_root() / "tests" / "zip" / "tools"; }

// The same bytes tools/make_inputs.py writes.
std::map<std::string, std::string> seven_zip_inputs() {
  std::string letters;
  std::uint32_t x = 1;
  for (int i = 0; i < 34000; ++i) {
    // The `ull` factor makes the product 64-bit, so it can't wrap before the modulo. From x = 1
    // the first value is 1103527590; shifted right by 16 that is 16838, whose low four bits are 6,
    // giving 'g'. The letters therefore run from 'a' to 'p'.
    x = static_cast<std::uint32_t>((x * 1103515245ull + 12345) % (1ull << 31));
    letters.push_back(static_cast<char>('a' + ((x >> 16) & 15)));
  }
  // The second copy of `letters` repeats data 34000 bytes back, which is past plain deflate's 32
  // KiB window but inside Deflate64's 64 KiB. These bytes must stay equal to what the fixtures
  // were packed from.
  return {{"text/alpha.txt", letters + letters + "\nend\n"},
          {"zeros.bin", std::string(70000, '\0')},
          {"empty.txt", ""},
          {"dir/ünï.txt", "named\n"},
          {"dir/", ""},
          {"text/", ""}};
}

// The shell's `command -v` exits with 0 when it finds the name. The name goes into the command
// unquoted, so it must be a plain word.
bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Wraps the path in single quotes for a POSIX shell. A quote inside closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Every entry of the archive reads back byte for byte as the file of the same name under
// `expected` (directories only need to exist there).
void expect_matches_tree(const fs::path& zip_path, const fs::path& expected,
                         std::size_t expected_files) {
  SCOPED_TRACE(zip_path.filename().string());
  auto archive = open_zip_archive(zip_path);
  ASSERT_TRUE(archive) << archive.error();
  std::size_t files = 0;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const ZipEntry& entry = archive->entries()[i];
    SCOPED_TRACE(entry.name);
    const auto data = read_entry(*archive, i);
    ASSERT_TRUE(data) << data.error();
    // Directories are checked for existence and left out of the file count.
    if (entry.is_directory()) {
      EXPECT_TRUE(fs::is_directory(expected / entry.name));
      continue;
    }
    ++files;
    // Entry names are UTF-8, so `u8path` converts them whatever the platform's narrow encoding is.
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole files.
    EXPECT_TRUE(*data == brackwen::testing::read_file(expected / fs::u8path(entry.name)));
  }
  // The loop sees just what the archive lists, so a file the archive lacks shows up only in this
  // count.
  EXPECT_EQ(files, expected_files);
}

TEST(CrossToolTest, Reads7ZipArchivesByteExact) {
  const auto inputs = seven_zip_inputs();
  const std::vector<std::pair<const char*, ZipMethod>> fixtures = {
      {"7zip-deflate64.zip", ZipMethod::deflate64},
      {"7zip-lzma.zip", ZipMethod::lzma},
      {"7zip-bzip2.zip", ZipMethod::bzip2},
      {"7zip-xz.zip", ZipMethod::xz}};
  for (const auto& [file, method] : fixtures) {
    SCOPED_TRACE(file);
    auto archive = open_zip_archive(source_root() / "tests/zip/fixtures" / file);
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->entries().size(), inputs.size());
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
      const ZipEntry& entry = archive->entries()[i];
      SCOPED_TRACE(entry.name);
      // Checked first because `inputs.at` below would throw on an unknown name.
      ASSERT_EQ(inputs.count(entry.name), 1u);
      // The method is asserted for the two large inputs; the tiny, empty and directory entries may
      // use whatever method their records name.
      if (entry.name == "text/alpha.txt" || entry.name == "zeros.bin") {
        EXPECT_EQ(entry.method, static_cast<std::uint16_t>(method));
      }
      for (const std::size_t chunk : {std::size_t{1000}, std::size_t{8192}}) {
        const auto data = read_entry(*archive, i, chunk);
        ASSERT_TRUE(data) << data.error();
        EXPECT_TRUE(*data == inputs.at(entry.name));
      }
    }
  }
}

TEST(CrossToolTest, Refuses7ZipPpmdEntry) {
  auto archive = open_zip_archive(source_root() / "tests/zip/fixtures/7zip-ppmd.zip");
  ASSERT_TRUE(archive) << archive.error();
  // The archive itself opens, since listing entries needs no decoder. The unsupported method is
  // refused when the entry is opened.
  EXPECT_EQ(archive->open_entry(0).error(),
            "\"zeros.bin\" uses compression method 98, which is not supported");
}

TEST(CrossToolTest, ReadsPythonZipfileArchives) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  brackwen::testing::TempDir dir;
  ASSERT_EQ(run("python3 " + shell_quote(tools_dir() / "make_python_zips.py") + " " +
                shell_quote(dir.path())),
            0);
  expect_matches_tree(dir / "python.zip", dir / "expected", 7);
  expect_matches_tree(dir / "python-stream.zip", dir / "expected", 6);
}

TEST(CrossToolTest, ReadsInfoZipArchives) {
  if (!have_tool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
  brackwen::testing::TempDir dir;
  const fs::path tree = dir / "tree";
  brackwen::testing::write_file(tree / "a/deflated.txt", testing::sample_data(200'000, 1));
  brackwen::testing::write_file(tree / "a/b/tiny.txt", "tiny\n");
  brackwen::testing::write_file(tree / "empty.txt", "");
  // The run that makes plain.zip passes `-n .bin`, which tells zip to store this file
  // uncompressed.
  brackwen::testing::write_file(tree / "stored.bin", testing::sample_data(1000, 2));
  // Running inside the tree makes entry names relative to it, so they can be looked up under
  // `tree` later. The archives go to the parent directory and so never pack themselves.
  const std::string cd = "cd " + shell_quote(tree) + " && ";
  // Plain; forced ZIP64; and written to a pipe, which gives every entry a data descriptor.
  ASSERT_EQ(run(cd + "zip -q -r -X ../plain.zip . -n .bin"), 0);
  ASSERT_EQ(run(cd + "zip -q -r -X -fz ../zip64.zip ."), 0);
  ASSERT_EQ(run(cd + "zip -q -r -X - . | cat > ../stream.zip"), 0);
  for (const char* name : {"plain.zip", "zip64.zip", "stream.zip"}) {
    // Four files were written above; the directory entries zip adds are not counted.
    expect_matches_tree(dir / name, tree, 4);
  }
  auto streamed = open_zip_archive(dir / "stream.zip");
  ASSERT_TRUE(streamed);
  // Flag bit 3 means a data descriptor follows the data, which proves the piped run took that
  // path.
  EXPECT_NE(streamed->entries().back().flags & 8, 0);
}

}  // namespace
}  // namespace brackwen::zip
