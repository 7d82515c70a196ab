/*
 * Tests the ZIP reader on archives built in memory with the project's own writer. The success
 * cases read entries back and compare bytes and directory fields. The failure cases patch header
 * fields at known offsets, or flip bytes, and check the message and the stage at which it appears:
 * opening the archive, opening the entry, or reading its data. Patches often go into both the
 * central and the local header, since a difference between the two is an error of its own.
 */
#include "zip/zip_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include <zlib.h>

#include "support/temp_dir.h"
#include "zip/zip_test_support.h"

namespace brackwen::zip {
namespace {

using testing::build_zip;
using testing::get16;
using testing::get32;
using testing::locate_entries;
using testing::put16;
using testing::put32;
using testing::read_archive;
using testing::read_entry;
using testing::sample_data;
using testing::TestEntry;

// The length is cast to zlib's `uInt`, so the data must stay below 4 GiB.
std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

ZipEntryOptions entry_options(std::string name, ZipMethod method = ZipMethod::deflate) {
  ZipEntryOptions options;
  options.name = std::move(name);
  options.method = method;
  return options;
}

// Patches a field that the central and the local header both carry.
void patch_both32(std::string& zip, std::size_t entry, std::size_t central_field,
                  std::size_t local_field, std::uint32_t value) {
  // The field arguments are offsets within each header. Both copies must change, or `open_entry`
  // would report a mismatch between headers and never reach the fault under test. `at` throws if
  // there is no such entry.
  const auto records = locate_entries(zip).at(entry);
  put32(zip, records.central + central_field, value);
  put32(zip, records.local + local_field, value);
}

void patch_both16(std::string& zip, std::size_t entry, std::size_t central_field,
                  std::size_t local_field, std::uint16_t value) {
  const auto records = locate_entries(zip).at(entry);
  put16(zip, records.central + central_field, value);
  put16(zip, records.local + local_field, value);
}

TEST(ZipReaderTest, EveryWritableMethodRoundTrips) {
  const std::vector<std::pair<ZipMethod, const char*>> methods = {
      {ZipMethod::stored, "stored"}, {ZipMethod::deflate, "deflate"}, {ZipMethod::bzip2, "bzip2"},
      {ZipMethod::lzma, "lzma"},     {ZipMethod::xz, "xz"},           {ZipMethod::zstd, "zstd"}};
  // Nothing at all, less than one 13-byte chunk, and more than several 8 KiB chunks.
  const std::vector<std::string> contents = {"", "hello", sample_data(300'000, 7)};
  for (const auto& [method, label] : methods) {
    for (const bool descriptor : {false, true}) {
      std::vector<TestEntry> entries;
      for (std::size_t i = 0; i < contents.size(); ++i) {
        ZipEntryOptions options = entry_options("dir/" + std::string(label) + std::to_string(i),
                                                method);
        options.data_descriptor = descriptor;
        entries.push_back({options, contents[i]});
      }
      const ZipArchive archive = read_archive(build_zip(entries));
      ASSERT_EQ(archive.entries().size(), contents.size());
      for (std::size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(std::string(label) + (descriptor ? " with descriptor, entry " : ", entry ") +
                     std::to_string(i));
        const ZipEntry& entry = archive.entries()[i];
        EXPECT_EQ(entry.method, static_cast<std::uint16_t>(method));
        EXPECT_EQ(entry.uncompressed_size, contents[i].size());
        EXPECT_EQ(entry.crc32, crc_of(contents[i]));
        // Flag bit 3 marks an entry whose CRC and sizes follow its data in a descriptor.
        EXPECT_EQ((entry.flags & 8) != 0, descriptor);
        // 13 bytes forces many reads that stop partway through the decoder's output; 1 MiB takes
        // in more than the largest content at once.
        for (const std::size_t chunk : {std::size_t{13}, std::size_t{8192}, std::size_t{1} << 20}) {
          const auto data = read_entry(archive, i, chunk);
          ASSERT_TRUE(data) << data.error();
          EXPECT_TRUE(*data == contents[i]) << "chunk " << chunk;
        }
      }
    }
  }
}

TEST(ZipReaderTest, ListsEntriesWithTheirDirectoryFields) {
  ZipEntryOptions file = entry_options("bin/game", ZipMethod::stored);
  file.unix_mode = 0100755;
  file.dos_time = 0x6000;
  file.dos_date = 0x5821;
  ZipEntryOptions dos_file = entry_options("readme.txt");
  const std::string zip = build_zip({{entry_options("bin/", ZipMethod::stored), ""},
                                     {file, "#!/bin/sh\n"},
                                     {dos_file, "text"},
                                     {entry_options("win\\", ZipMethod::stored), ""}});
  const ZipArchive archive = read_archive(zip);
  const auto& entries = archive.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].is_directory());
  // The name is "win\": a trailing backslash marks a directory just as a slash does.
  EXPECT_TRUE(entries[3].is_directory());
  EXPECT_FALSE(entries[1].is_directory());
  EXPECT_EQ(entries[1].name, "bin/game");
  // System 3 is Unix in the "version made by" field; setting `unix_mode` is what selects it.
  // Without a mode, as in readme.txt below, the system is 0 and no mode is reported.
  EXPECT_EQ(entries[1].made_by_system(), 3);
  EXPECT_EQ(entries[1].unix_mode(), 0100755u);
  // The Unix mode occupies the upper 16 bits: 0100755 is 0x81ED, so the attributes are 0x81ED0000.
  EXPECT_EQ(entries[1].external_attributes, 0100755u << 16);
  EXPECT_EQ(entries[1].dos_time, 0x6000);
  EXPECT_EQ(entries[1].dos_date, 0x5821);
  // A stored entry's compressed size is its plain size, here the 10 bytes of "#!/bin/sh" and its
  // newline.
  EXPECT_EQ(entries[1].compressed_size, 10u);
  EXPECT_EQ(entries[1].local_header_offset, locate_entries(zip)[1].local);
  EXPECT_EQ(entries[2].made_by_system(), 0);
  EXPECT_EQ(entries[2].unix_mode(), std::nullopt);

  // An archive without entries is valid and must not be taken for a damaged one.
  EXPECT_TRUE(read_archive(build_zip({})).entries().empty());
}

TEST(ZipReaderTest, DecodesNamesAsCodePage437UnlessFlaggedUtf8) {
  std::string all_high;
  // The counter is an `int` because an 8-bit one would wrap from 0xFF to 0 and never end the loop.
  for (int byte = 0x80; byte <= 0xFF; ++byte) all_high.push_back(static_cast<char>(byte));
  // The table as another implementation of code page 437 decodes it.
  const std::string all_high_utf8 =
      "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
      "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";

  // The backslash after "dir" must come through decoding unchanged; it is not turned into a slash.
  ZipEntryOptions cp437 = entry_options("dir\\" + all_high, ZipMethod::stored);
  cp437.name_encoding = ZipNameEncoding::cp437;
  ZipEntryOptions utf8 = entry_options("Grüße/日本.txt", ZipMethod::stored);
  ZipEntryOptions bad_utf8 = entry_options("bad\xff.txt", ZipMethod::stored);
  ZipEntryOptions ascii = entry_options("plain.txt", ZipMethod::stored);
  const ZipArchive archive = read_archive(build_zip({{cp437, ""}, {utf8, ""}, {bad_utf8, ""}, {ascii, ""}}));
  const auto& entries = archive.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "dir\\" + all_high_utf8);
  // `raw_name` keeps the bytes as stored, next to the decoded UTF-8 in `name`.
  EXPECT_EQ(entries[0].raw_name, "dir\\" + all_high);
  // Flag bit 11 (0x800) declares the name to be UTF-8. It is clear here, which makes the reader
  // use code page 437.
  EXPECT_EQ(entries[0].flags & 0x800, 0);
  EXPECT_EQ(entries[1].name, "Grüße/日本.txt");
  EXPECT_NE(entries[1].flags & 0x800, 0);
  // A byte that is not valid UTF-8 becomes U+FFFD (EF BF BD) rather than making the archive
  // unreadable.
  EXPECT_EQ(entries[2].name, "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(entries[3].name, "plain.txt");
}

TEST(ZipReaderTest, ReadsZip64FieldsAndEndRecords) {
  ZipEntryOptions forced = entry_options("big.bin");
  forced.zip64 = Zip64Mode::always;
  ZipEntryOptions forced_descriptor = entry_options("streamed.bin", ZipMethod::zstd);
  forced_descriptor.zip64 = Zip64Mode::always;
  // Combines ZIP64 with a descriptor, whose two sizes are then 8 bytes wide instead of 4.
  forced_descriptor.data_descriptor = true;
  const std::string data = sample_data(100'000, 3);
  const std::string zip = build_zip({{forced, data}, {forced_descriptor, data}});
  // Every size and offset in the directory is saturated; the values live in ZIP64 fields.
  const auto records = locate_entries(zip);
  EXPECT_EQ(get32(zip, records[0].central + testing::kCentralSize), 0xFFFFFFFFu);
  // The end record is the last 22 bytes when the archive has no comment, and its total entry count
  // is at offset 10. 0xFFFF sends the reader to the ZIP64 end record.
  EXPECT_EQ(get16(zip, zip.size() - 22 + 10), 0xFFFF);

  const ZipArchive archive = read_archive(zip);
  ASSERT_EQ(archive.entries().size(), 2u);
  EXPECT_EQ(archive.entries()[1].uncompressed_size, data.size());
  for (std::size_t i = 0; i < 2; ++i) {
    const auto read = read_entry(archive, i);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == data);
  }
}

// The plain end record counts entries in 16 bits, so 70000 fits only in the ZIP64 end record.
TEST(ZipReaderTest, ReadsMoreThan65535Entries) {
  std::string zip;
  {
    // The writer fills `zip` through a reference and is gone at the end of this block, before
    // `zip` is read.
    ZipWriter writer(string_zip_output(zip));
    for (int i = 0; i < 70'000; ++i) {
      // Indexes divisible by 1000 hold "x" and the rest are empty, which is why entry 69000 is the
      // one read back below.
      ASSERT_TRUE(writer.add_entry(entry_options("f" + std::to_string(i), ZipMethod::stored),
                                   i % 1000 == 0 ? "x" : ""));
    }
    ASSERT_TRUE(writer.finish());
  }
  const ZipArchive archive = read_archive(zip);
  ASSERT_EQ(archive.entries().size(), 70'000u);
  EXPECT_EQ(archive.entries()[69'999].name, "f69999");
  const auto last = read_entry(archive, 69'000);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, "x");
}

TEST(ZipReaderTest, ReadsOffsetsPast4GiBInASparseFile) {
  // The archive's records are moved 5 GiB into a sparse file and their offsets moved with them,
  // so that the ZIP64 offsets are real 64-bit values without writing gigabytes.
  ZipEntryOptions options = entry_options("far.txt");
  options.zip64 = Zip64Mode::always;
  std::string zip = build_zip({{options, "far away"}});
  // 5368709120, which does not fit in 32 bits.
  const std::uint64_t shift = 5ull << 30;
  const std::size_t central = locate_entries(zip)[0].central;  // plain end record still points here
  // ZIP64 extra of the central header: size, compressed size, offset.
  const std::size_t extra = central + 46 + get16(zip, central + 28);
  // Extra field ID 1 is ZIP64. The check ensures the patch below lands in that field.
  ASSERT_EQ(get16(zip, extra), 1);
  // Skips the 4-byte ID and length, then two 8-byte sizes. The entry's header was at offset 0, so
  // its new offset is `shift` itself.
  testing::put64(zip, extra + 4 + 16, shift);
  // The ZIP64 locator is 20 bytes long and sits directly before the 22-byte end record.
  const std::size_t locator = zip.size() - 22 - 20;
  // Must be read before the locator is patched below. The low 32 bits are enough because the
  // archive is still tiny.
  const std::size_t zip64_end = get32(zip, locator + 8);
  // Offset 48 of the ZIP64 end record holds the start of the central directory. It and the
  // locator's pointer are counted from the start of the file, so both move by the full shift.
  testing::put64(zip, zip64_end + 48, central + shift);
  testing::put64(zip, locator + 8, zip64_end + shift);

  brackwen::testing::TempDir dir;
  const auto path = dir / "far.zip";
  {
    std::ofstream out(path, std::ios::binary);
    // Writing after a seek past the end leaves a hole that reads as zeros; a file system with
    // sparse files uses almost no disk for it. The enclosing block closes the file before it is
    // opened for reading.
    out.seekp(static_cast<std::streamoff>(shift));
    out.write(zip.data(), static_cast<std::streamsize>(zip.size()));
  }
  auto archive = open_zip_archive(path);
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->entries()[0].local_header_offset, shift);
  const auto read = read_entry(*archive, 0);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "far away");
}

TEST(ZipReaderTest, ReportsBadDataAsAReadFailure) {
  struct Case {
    const char* label;
    ZipMethod method;
    bool descriptor;
    // A plain function pointer is enough, since none of these lambdas captures anything.
    void (*corrupt)(std::string& zip, const std::string& data);
    const char* error;
  };
  const Case cases[] = {
      {"crc stored", ZipMethod::stored, false,
       [](std::string& zip, const std::string& data) {
         // The same wrong CRC goes into both headers, so the entry opens normally and the mismatch
         // appears only after the data has been read.
         patch_both32(zip, 0, testing::kCentralCrc, testing::kLocalCrc, crc_of(data) ^ 1);
       },
       "CRC-32 mismatch in \"e\" (expected 0x"},
      {"crc deflate", ZipMethod::deflate, false,
       [](std::string& zip, const std::string& data) {
         patch_both32(zip, 0, testing::kCentralCrc, testing::kLocalCrc, crc_of(data) ^ 1);
       },
       "CRC-32 mismatch in \"e\""},
      {"crc with descriptor", ZipMethod::zstd, true,
       [](std::string& zip, const std::string& data) {
         // The descriptor still holds the true CRC and so disagrees with the directory too; the
         // expected text requires the checksum failure to be the one reported.
         put32(zip, locate_entries(zip)[0].central + testing::kCentralCrc, crc_of(data) + 1);
       },
       "CRC-32 mismatch in \"e\""},
      {"descriptor disagrees", ZipMethod::deflate, true,
       [](std::string& zip, const std::string&) {
         // The descriptor is 16 bytes (signature, CRC, two sizes) and ends where the central
         // directory begins, as this is the sole entry. Offset 4 is its CRC, while the directory
         // keeps the right value.
         const std::size_t descriptor = locate_entries(zip)[0].central - 16;
         put32(zip, descriptor + 4, get32(zip, descriptor + 4) ^ 0x100);
       },
       "data descriptor of \"e\" does not match the central directory"},
      {"declared size too small", ZipMethod::deflate, false,
       [](std::string& zip, const std::string&) {
         // The data still decompresses to 50000 bytes, fifty times what the headers now say.
         patch_both32(zip, 0, testing::kCentralSize, testing::kLocalSize, 1000);
       },
       "\"e\" decompresses to more than its declared size of 1000 bytes"},
      {"declared size too small, stored", ZipMethod::xz, false,
       [](std::string& zip, const std::string&) {
         patch_both32(zip, 0, testing::kCentralSize, testing::kLocalSize, 1000);
       },
       "\"e\" decompresses to more than its declared size of 1000 bytes"},
      {"declared size too large", ZipMethod::bzip2, false,
       [](std::string& zip, const std::string& data) {
         // 50005 declared against 50000 produced.
         patch_both32(zip, 0, testing::kCentralSize, testing::kLocalSize,
                      static_cast<std::uint32_t>(data.size() + 5));
       },
       "\"e\" is shorter than its declared size (50000 of 50005 bytes)"},
      {"compressed data cut short", ZipMethod::deflate, false,
       [](std::string& zip, const std::string&) {
         const auto records = locate_entries(zip)[0];
         const std::uint32_t compressed = get32(zip, records.central + testing::kCentralCompressed);
         // The entry's range shrinks in both headers, so the archive still passes its bounds
         // checks and the decoder runs out of input midway.
         patch_both32(zip, 0, testing::kCentralCompressed, testing::kLocalCompressed, compressed / 2);
       },
       "\"e\": compressed data is truncated"},
      {"corrupt deflate", ZipMethod::deflate, false,
       [](std::string& zip, const std::string&) {
         // Block type 3 does not exist.
         zip[locate_entries(zip)[0].local + 31] = 0x07;
       },
       "\"e\": deflate data is corrupt"},
      {"corrupt zstd", ZipMethod::zstd, false,
       [](std::string& zip, const std::string&) { zip[locate_entries(zip)[0].local + 31] ^= 0x55; },
       "\"e\": Zstandard data is corrupt"},
      {"corrupt bzip2", ZipMethod::bzip2, false,
       [](std::string& zip, const std::string&) { zip[locate_entries(zip)[0].local + 31] = 'X'; },
       "\"e\": bzip2 data is corrupt"},
      {"lzma with no data at all", ZipMethod::lzma, false,
       [](std::string& zip, const std::string&) {
         // With no compressed bytes, even the header in front of the LZMA stream is missing.
         patch_both32(zip, 0, testing::kCentralCompressed, testing::kLocalCompressed, 0);
       },
       "\"e\": LZMA data is truncated (incomplete header)"},
      {"lzma asks for a huge dictionary", ZipMethod::lzma, false,
       [](std::string& zip, const std::string&) {
         // A 3 GiB dictionary and a declared size to match, so neither caps the other.
         patch_both32(zip, 0, testing::kCentralSize, testing::kLocalSize, 3u << 30);
         // ZIP's LZMA data starts with a 2-byte version, a 2-byte properties size and one byte of
         // coding parameters, so the 4-byte dictionary size is at offset 5. 3u << 30 is 3072 MiB.
         // The properties size that the next case changes to 6 is at offset 2.
         put32(zip, locate_entries(zip)[0].local + 31 + 5, 3u << 30);
       },
       "\"e\": LZMA data needs more memory than allowed (a 3072 MiB dictionary)"},
      {"lzma props size", ZipMethod::lzma, false,
       [](std::string& zip, const std::string&) { zip[locate_entries(zip)[0].local + 31 + 2] = 6; },
       "\"e\": LZMA data has an unsupported properties size (6)"},
  };
  const std::string data = sample_data(50'000, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The one-byte name matters: 30 header bytes plus "e" put the data at offset 31 from the local
    // header, which the corrupting functions above rely on.
    ZipEntryOptions options = entry_options("e", c.method);
    options.data_descriptor = c.descriptor;
    std::string zip = build_zip({{options, data}});
    c.corrupt(zip, data);
    // The archive must still open with the damage in place; the fault belongs to reading the
    // entry.
    const ZipArchive archive = read_archive(zip);
    const auto read = read_entry(archive, 0);
    ASSERT_FALSE(read);
    // `rfind` from position 0 is a starts-with test. Some expected texts stop early because the
    // message goes on with details such as the CRC values.
    EXPECT_EQ(read.error().rfind(c.error, 0), 0u) << read.error();
  }
}

TEST(ZipReaderTest, StopsABombAtItsDeclaredSize) {
  // 64 MiB of zeros declared as 4 KiB: the reader must fail as soon as it passes 4 KiB
  // rather than produce the rest.
  ZipEntryOptions options = entry_options("bomb");
  std::string zip;
  {
    ZipWriter writer(string_zip_output(zip));
    ASSERT_TRUE(writer.begin_entry(options));
    const std::string zeros(1 << 20, '\0');
    // Written in 1 MiB pieces, so the test never holds the 64 MiB in memory.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(writer.write(zeros));
    ASSERT_TRUE(writer.end_entry());
    ASSERT_TRUE(writer.finish());
  }
  // Both headers now claim 4096 bytes while the compressed data is untouched.
  patch_both32(zip, 0, testing::kCentralSize, testing::kLocalSize, 4096);
  const ZipArchive archive = read_archive(zip);
  auto reader = archive.open_entry(0);
  ASSERT_TRUE(reader);
  // Twice the declared size, so the first read already has room to go past the limit.
  std::string buffer(8192, '\0');
  std::size_t total = 0;
  // Lives outside the loop because the loop ends on both a failure and a clean end, and the
  // assertion after it must tell them apart.
  Result<std::size_t> n;
  while ((n = reader->read(buffer.data(), buffer.size())) && *n != 0) total += *n;
  ASSERT_FALSE(n);
  // The bytes handed out before the failure must not exceed the declared size.
  EXPECT_LE(total, 4096u);
  EXPECT_EQ(n.error(), "\"bomb\" decompresses to more than its declared size of 4096 bytes");
  // The failure sticks.
  EXPECT_FALSE(reader->read(buffer.data(), buffer.size()));
}

TEST(ZipReaderTest, RefusesEntriesItCannotOpen) {
  struct Case {
    const char* label;
    void (*patch)(std::string& zip);
    const char* error;
  };
  // Flag bit 0 means encrypted, and 0x41 adds bit 6 for strong encryption. The cases that patch
  // the local header alone show that it is read and compared when the entry is opened, since the
  // directory gives no hint of the fault.
  const Case cases[] = {
      {"encrypted", [](std::string& zip) { patch_both16(zip, 0, testing::kCentralFlags, testing::kLocalFlags, 1); },
       "\"a.txt\" is encrypted, which is not supported"},
      {"strong encryption", [](std::string& zip) { patch_both16(zip, 0, testing::kCentralFlags, testing::kLocalFlags, 0x41); },
       "\"a.txt\" is encrypted, which is not supported"},
      {"encrypted in the local header only",
       [](std::string& zip) { put16(zip, locate_entries(zip)[0].local + testing::kLocalFlags, 1); },
       "\"a.txt\" is encrypted, which is not supported"},
      {"unknown method", [](std::string& zip) { patch_both16(zip, 0, testing::kCentralMethod, testing::kLocalMethod, 99); },
       "\"a.txt\" uses compression method 99, which is not supported"},
      {"local method differs",
       [](std::string& zip) { put16(zip, locate_entries(zip)[0].local + testing::kLocalMethod, 0); },
       "local header of \"a.txt\" does not match the central directory (method)"},
      {"local name differs",
       [](std::string& zip) { zip[locate_entries(zip)[0].local + testing::kLocalName] = 'b'; },
       "local header of \"a.txt\" does not match the central directory (name)"},
      {"local crc differs",
       [](std::string& zip) { put32(zip, locate_entries(zip)[0].local + testing::kLocalCrc, 1); },
       "local header of \"a.txt\" does not match the central directory (CRC-32)"},
      {"local header missing",
       [](std::string& zip) { zip[locate_entries(zip)[0].local] = 'X'; },
       "local header of \"a.txt\" is missing or damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The second entry is left untouched, to show that a fault in one entry does not spoil the
    // rest of the archive.
    std::string zip = build_zip({{entry_options("a.txt"), "some text"}, {entry_options("b.txt"), "more"}});
    c.patch(zip);
    // Opening the archive does not look at these faults; `open_entry` is where they must be
    // refused.
    const ZipArchive archive = read_archive(zip);
    const auto reader = archive.open_entry(0);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().rfind(c.error, 0), 0u) << reader.error();
    // The other entry is still fine.
    EXPECT_TRUE(read_entry(archive, 1));
  }
  const ZipArchive archive = read_archive(build_zip({{entry_options("x"), "x"}}));
  // An index past the end gives an error, not undefined behaviour or an exception.
  EXPECT_EQ(archive.open_entry(5).error(), "no entry number 5 in the archive");
}

TEST(ZipReaderTest, RefusesNulInNamesWithAClearText) {
  std::string zip = build_zip({{entry_options("ab.txt"), "text"}});
  const auto records = locate_entries(zip)[0];
  // Replaces the 'b' in both headers, keeping the name length at 6 and the headers in agreement.
  // The message must show the NUL as \x00, because a raw one could cut the text short wherever it
  // is handled as a C string.
  zip[records.central + testing::kCentralName + 1] = '\0';
  zip[records.local + testing::kLocalName + 1] = '\0';
  const ZipArchive archive = read_archive(zip);
  EXPECT_EQ(archive.open_entry(0).error(), "\"a\\x00.txt\" has a NUL byte in its name");
}

TEST(ZipReaderTest, RefusesDamagedArchives) {
  struct Case {
    const char* label;
    std::string (*make)();
    const char* error;
  };
  const Case cases[] = {
      {"empty file", [] { return std::string(); }, "not a ZIP archive (file too short)"},
      {"no end record", [] { return std::string(1000, 'x'); },
       "not a ZIP archive (no end of central directory record)"},
      {"directory outside the file",
       [] {
         std::string zip = build_zip({{entry_options("a"), "a"}});
         // Offset 16 of the 22-byte end record holds the central directory's start; this value
         // lies far past the end of the file.
         put32(zip, zip.size() - 22 + 16, 0x7FFFFFFF);
         return zip;
       },
       "central directory lies outside the archive"},
      {"directory size too large",
       [] {
         std::string zip = build_zip({{entry_options("a"), "a"}});
         // Offset 12 holds the directory's size. One byte more makes it run into the end record
         // behind it.
         put32(zip, zip.size() - 22 + 12, get32(zip, zip.size() - 22 + 12) + 1);
         return zip;
       },
       "central directory lies outside the archive"},
      {"entry count disagrees",
       [] {
         std::string zip = build_zip({{entry_options("a"), "a"}});
         // The count is stored twice, for this disk at offset 8 and in total at offset 10. Both
         // change, so they agree with each other and differ only from the one entry really listed.
         put16(zip, zip.size() - 22 + 8, 2);
         put16(zip, zip.size() - 22 + 10, 2);
         return zip;
       },
       "central directory lists 1 entries but the end record says 2"},
      {"split archive",
       [] {
         std::string zip = build_zip({{entry_options("a"), "a"}});
         // Offset 4 is the number of this disk; anything but 0 means earlier parts exist.
         put16(zip, zip.size() - 22 + 4, 1);
         return zip;
       },
       "split (multi-part) archives are not supported"},
      {"damaged directory entry",
       [] {
         std::string zip = build_zip({{entry_options("a"), "a"}});
         // Breaks the first byte of the entry's signature.
         zip[locate_entries(zip)[0].central] = 'Q';
         return zip;
       },
       "central directory entry 0 is damaged"},
      {"name runs past the directory",
       [] {
         std::string zip = build_zip({{entry_options("a"), "a"}});
         // Offset 28 is the name length; 500 bytes reach well past this small directory.
         put16(zip, locate_entries(zip)[0].central + 28, 500);
         return zip;
       },
       "central directory entry 0 is truncated"},
      {"local header offset past the data",
       [] {
         std::string zip = build_zip({{entry_options("a"), "a"}});
         // 65536 is beyond the end of an archive of this size.
         put32(zip, locate_entries(zip)[0].central + testing::kCentralOffset, 0x10000);
         return zip;
       },
       "entry \"a\" lies outside the archive's data"},
      {"compressed size past the data",
       [] {
         std::string zip = build_zip({{entry_options("a"), "a"}});
         // Just below 0xFFFFFFFF, which would mean that the real size is in a ZIP64 field and lead
         // to a different error.
         put32(zip, locate_entries(zip)[0].central + testing::kCentralCompressed, 0xFFFFFFF0);
         return zip;
       },
       "entry \"a\" lies outside the archive's data"},
      {"two entries share their data",
       [] {
         std::string zip = build_zip({{entry_options("a"), sample_data(1000, 1)}, {entry_options("b"), "b"}});
         const auto records = locate_entries(zip);
         // The second directory record now points at the first entry's local header, so the two
         // entries claim the same bytes. The check happens when the archive is opened, before any
         // entry is read.
         put32(zip, records[1].central + testing::kCentralOffset, static_cast<std::uint32_t>(records[0].local));
         return zip;
       },
       "entries \"a\" and \"b\" overlap"},
      {"missing ZIP64 field",
       [] {
         std::string zip = build_zip({{entry_options("a"), "a"}});
         // 0xFFFFFFFF says the size is in a ZIP64 extra field, and this entry was written without
         // one.
         put32(zip, locate_entries(zip)[0].central + testing::kCentralSize, 0xFFFFFFFF);
         return zip;
       },
       "central directory entry 0 (\"a\"): ZIP64 extra field is missing or too short"},
      {"ZIP64 locator pointing nowhere",
       [] {
         ZipEntryOptions options = entry_options("a");
         options.zip64 = Zip64Mode::always;
         std::string zip = build_zip({{options, "a"}});
         // Offset 8 of the locator points to the ZIP64 end record. Offset 3 is inside the first
         // local header, so no such record can be found there.
         testing::put64(zip, zip.size() - 22 - 20 + 8, 3);
         return zip;
       },
       "ZIP64 end of central directory record is missing or damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // These faults must be caught while the archive is opened, and the whole message has to match,
    // not just its start.
    const auto archive = ZipArchive::read(memory_zip_source(c.make()));
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), c.error);
  }
}

// Every prefix and many single-byte changes of a small archive: each either reads or fails
// with a message; none may crash, hang or read out of bounds (run under the sanitizers).
TEST(ZipReaderTest, SurvivesTruncationAndGarbling) {
  // Small entries and small codec settings keep the thousands of runs quick under sanitizers.
  ZipEntryOptions descriptor = entry_options("d/desc.txt", ZipMethod::bzip2);
  descriptor.data_descriptor = true;
  descriptor.level = 1;
  ZipEntryOptions forced = entry_options("z64", ZipMethod::zstd);
  forced.zip64 = Zip64Mode::always;
  ZipEntryOptions xz = entry_options("x", ZipMethod::xz);
  xz.level = 0;
  const std::string original = build_zip({{entry_options("a.txt"), sample_data(600, 5)},
                                          {entry_options("s", ZipMethod::stored), "stored"},
                                          {descriptor, sample_data(200, 6)},
                                          {entry_options("l", ZipMethod::lzma), sample_data(100, 7)},
                                          {xz, sample_data(100, 8)},
                                          {forced, sample_data(100, 9)}});
  // Takes the bytes by value and moves them into the source, so `original` stays intact between
  // runs. Success is accepted without comparing data, since a change in a field such as a
  // timestamp leaves the contents readable.
  auto exercise = [](std::string bytes) {
    auto archive = ZipArchive::read(memory_zip_source(std::move(bytes)));
    if (!archive) {
      EXPECT_FALSE(archive.error().empty());
      return;
    }
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
      // The odd chunk size makes the larger entries finish on a partial read.
      const auto data = read_entry(*archive, i, 777);
      if (!data) {
        EXPECT_FALSE(data.error().empty());
      }
    }
  };
  // Goes from the empty file to one byte short of the whole archive.
  for (std::size_t length = 0; length < original.size(); ++length) {
    exercise(original.substr(0, length));
  }
  for (std::size_t pos = 0; pos < original.size(); ++pos) {
    // Flips the lowest bit, the highest bit, then all eight. No mask is zero, so the byte really
    // differs in each run.
    for (const unsigned char change : {0x01, 0x80, 0xFF}) {
      std::string garbled = original;
      garbled[pos] = static_cast<char>(garbled[pos] ^ change);
      exercise(garbled);
    }
  }
}

TEST(ZipReaderTest, OpenFailsWithTheSystemErrorText) {
  brackwen::testing::TempDir dir;
  const auto source = open_zip_file(dir / "missing.zip");
  ASSERT_FALSE(source);
#ifdef _WIN32
  // Windows words it differently from one version to the next (and Wine again otherwise).
  const auto& text = source.error();
  EXPECT_TRUE(text.find("cannot find") != std::string::npos ||
              text.find("not found") != std::string::npos)
      << text;
#else
  // The source reports the system's text alone, without the path, so a caller that wants the file
  // name in a message must add it.
  EXPECT_EQ(source.error(), "No such file or directory");
#endif
}

}  // namespace
}  // namespace brackwen::zip
