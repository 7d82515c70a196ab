/*
 * Tests the ZIP writer by reading its archives back and by checking the exact text of its errors.
 * One test covers a disk file whose local headers can be completed later, another an output that
 * can only append. The last drives a writer through calls in the wrong order and then through a
 * failing output.
 */
#include "zip/zip_writer.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "zip/zip_reader.h"
#include "zip/zip_test_support.h"

namespace brackwen::zip {
namespace {

using testing::read_entry;

// An output like a pipe: it can only append.
class AppendOnlyOutput final : public ZipOutput {
 public:
  explicit AppendOnlyOutput(std::string& bytes, std::size_t fail_after = SIZE_MAX)
      : bytes_(bytes), fail_after_(fail_after) {}
  Status write(std::string_view bytes) override {
    // A write that would pass the limit is refused whole and leaves `bytes_` as it was. The
    // default limit of SIZE_MAX in effect means no limit.
    if (bytes_.size() + bytes.size() > fail_after_) return fail("No space left on device");
    bytes_.append(bytes);
    return {};
  }

 private:
  std::string& bytes_;
  std::size_t fail_after_;
};

TEST(ZipWriterTest, WritesFilesAndDirectoriesToADiskFile) {
  brackwen::testing::TempDir dir;
  const std::string big = testing::sample_data(300'000, 3);
  brackwen::testing::write_file(dir / "input.bin", big);
  {
    // The inner scope destroys the writer and its output before the file is read back below.
    auto output = create_zip_output_file(dir / "out.zip");
    ASSERT_TRUE(output) << output.error();
    ZipWriter writer(std::move(*output));
    ASSERT_TRUE(writer.add_directory("bin", 040755));
    ZipEntryOptions options;
    options.name = "bin/game";
    options.method = ZipMethod::zstd;
    options.unix_mode = 0100755;
    const Status added = writer.add_file(options, dir / "input.bin");
    ASSERT_TRUE(added) << added.error();
    // The same data in many small writes.
    options.name = "pieces";
    options.method = ZipMethod::deflate;
    // `options` is reused from the previous entry, so the mode set there has to be cleared.
    options.unix_mode.reset();
    ASSERT_TRUE(writer.begin_entry(options));
    // 300,000 bytes in steps of 1000 make 300 writes, which must read back the same as one whole
    // file.
    for (std::size_t pos = 0; pos < big.size(); pos += 1000) {
      ASSERT_TRUE(writer.write(std::string_view(big).substr(pos, 1000)));
    }
    ASSERT_TRUE(writer.end_entry());
    ASSERT_TRUE(writer.finish("comment"));
  }
  const std::string zip = brackwen::testing::read_file(dir / "out.zip");
  auto archive = open_zip_archive(dir / "out.zip");
  ASSERT_TRUE(archive) << archive.error();
  const auto& entries = archive->entries();
  ASSERT_EQ(entries.size(), 3u);
  // The directory was added as "bin"; the trailing slash comes from the writer.
  EXPECT_EQ(entries[0].name, "bin/");
  EXPECT_EQ(entries[0].unix_mode(), 040755u);
  EXPECT_EQ(entries[1].unix_mode(), 0100755u);
  // Starts at 1 because entry 0 is the directory and has no data to compare.
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(entries[i].name);
    // Without a descriptor the local header was filled in after the data.
    const std::size_t local = testing::locate_entries(zip)[i].local;
    EXPECT_EQ(testing::get32(zip, local + testing::kLocalCrc), entries[i].crc32);
    EXPECT_EQ(testing::get32(zip, local + testing::kLocalSize), big.size());
    const auto data = read_entry(*archive, i);
    ASSERT_TRUE(data) << data.error();
    EXPECT_TRUE(*data == big);
  }
}

TEST(ZipWriterTest, AppendOnlyOutputsNeedDataDescriptors) {
  std::string bytes;
  ZipWriter writer(std::make_unique<AppendOnlyOutput>(bytes));
  ZipEntryOptions options;
  options.name = "a";
  // The refusal must leave the writer usable, since the same writer goes on to produce a complete
  // archive.
  EXPECT_EQ(writer.begin_entry(options).error(), "this output needs entries with data descriptors");
  options.data_descriptor = true;
  ASSERT_TRUE(writer.add_entry(options, "streamed"));
  ASSERT_TRUE(writer.finish());
  const ZipArchive archive = testing::read_archive(bytes);
  EXPECT_EQ(*read_entry(archive, 0), "streamed");
}

TEST(ZipWriterTest, RefusesMisuseAndStaysFailedAfterAnOutputError) {
  std::string bytes;
  ZipWriter writer(string_zip_output(bytes));
  ZipEntryOptions options;
  options.name = "a";
  // One writer goes through all the refusals up to `finish`, so each must leave its state intact
  // for the valid calls that follow.
  EXPECT_EQ(writer.write("x").error(), "no entry is open");
  EXPECT_EQ(writer.end_entry().error(), "no entry is open");
  options.method = ZipMethod::deflate64;
  EXPECT_EQ(writer.begin_entry(options).error(), "deflate64 entries cannot be written");
  options.method = ZipMethod::deflate;
  // Succeeds only if the refused deflate64 call left no entry open.
  ASSERT_TRUE(writer.begin_entry(options));
  EXPECT_EQ(writer.begin_entry(options).error(), "an entry is already open");
  EXPECT_EQ(writer.finish().error(), "an entry is still open");
  ASSERT_TRUE(writer.end_entry());
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(writer.add_entry(options, "").error(), "the archive is already finished");

  std::string partial;
  ZipWriter failing(std::make_unique<AppendOnlyOutput>(partial, 100));
  options.data_descriptor = true;
  options.method = ZipMethod::stored;
  // The 200 stored bytes cannot fit under the limit of 100, whatever the headers take.
  EXPECT_EQ(failing.add_entry(options, std::string(200, 'x')).error(), "No space left on device");
  // The first error is kept and repeated, so `finish` cannot report success for a truncated
  // archive.
  EXPECT_EQ(failing.finish().error(),
            "the archive is unusable after an earlier failure: No space left on device");
}

}  // namespace
}  // namespace brackwen::zip
