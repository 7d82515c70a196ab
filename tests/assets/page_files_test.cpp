/*
 * Compares the page files built into the program with their sources on disk and pins which paths
 * find them. The source tree comes from an environment variable or the working directory, so the
 * first test needs one of them to hold the ui folder.
 */
#include "assets/page_files.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brackwen::assets {
namespace {

std::filesystem::path source_root() {
  const char* root = std::getenv("BRACKWEN_TEST_DATA");
  return root != nullptr ? std::filesystem::path(root) : std::filesystem::current_path();
}

TEST(PageFiles, EachFileInflatesToItsSourceWithItsType) {
  struct Case {
    const char* path;
    const char* content_type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/src/styles.css", "text/css; charset=utf-8"},
      {"/src/main.js", "text/javascript; charset=utf-8"},
      {"/assets/login_background.png", "image/png"},
      {"/manifest.local.json", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = find_page_file(c.path);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->path, c.path);
    EXPECT_EQ(file->content_type, c.content_type);
    // The leading slash is dropped because joining an absolute path with operator/ would discard
    // source_root() and "ui".
    const std::string source = testing::read_file(source_root() / "ui" / std::string(c.path).substr(1));
    ASSERT_FALSE(source.empty());
    EXPECT_TRUE(file->bytes == source) << "embedded copy differs from ui" << c.path;
  }
  // Catches a file that is served but has no row in the table above.
  EXPECT_EQ(page_file_paths().size(), std::size(cases));
}

TEST(PageFiles, BackgroundIsA1672By941Png) {
  auto file = find_page_file("/assets/login_background.png");
  ASSERT_TRUE(file.has_value());
  const std::string& png = file->bytes;
  // Width and height end at byte 24: signature 8, chunk length 4, "IHDR" 4, then two 4-byte
  // numbers.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Big-endian read. The casts to unsigned char stop sign extension: 1672 is stored as 00 00 06
  // 88, and 0x88 as a negative char would spoil the sum 6 * 256 + 136.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1672u);
  EXPECT_EQ(be32(20), 941u);
}

TEST(PageFiles, OnlyExactServedPathsMatch) {
  for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/./index.html",
                           "/src/../index.html", "/index.html?x=1", "/launcher/index.html",
                           "/make_login_background.py", "/assets/make_login_background.py"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(find_page_file(path).has_value());
  }
}

}  // namespace
}  // namespace brackwen::assets
