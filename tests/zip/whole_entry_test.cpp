/*
 * Tests `decode_whole_entry`, which decodes an entry's deflate data from one memory block into
 * another. `deflated` packs data with the writer and cuts out the compressed bytes with their
 * directory record; `decode` sizes the output from that record and makes the call. The failure
 * cases alter a copy of a good entry one field at a time and compare the full error text.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "zip/zip_reader.h"
#include "zip/zip_test_support.h"

namespace brackwen::zip {
namespace {

using namespace brackwen::zip::testing;

// One deflate entry, its directory record and its compressed bytes.
struct Deflated {
  ZipEntry entry;
  std::string compressed;
};

// Builds a one-entry archive and asks the reader where the entry's data starts, then copies out
// exactly `compressed_size` bytes from there.
Deflated deflated(const std::string& data) {
  ZipEntryOptions options;
  options.name = "data.bin";
  options.method = ZipMethod::deflate;
  std::string bytes = build_zip({{options, data}});
  ZipArchive archive = read_archive(bytes);
  auto located = archive.locate_entry_data(0);
  EXPECT_TRUE(located) << located.error();
  const ZipEntry& entry = archive.entries()[0];
  return {entry, bytes.substr(located->offset, entry.compressed_size)};
}

std::string hex32(std::uint32_t value) {
  // "0x", eight digits and the terminating NUL make 11 characters.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

Status decode(const ZipEntry& entry, const std::string& compressed, std::string& out) {
  // The output is sized from the record, so a case that changes `uncompressed_size` changes the
  // buffer as well.
  out.assign(entry.uncompressed_size, '\0');
  return decode_whole_entry(
      entry, {reinterpret_cast<const std::uint8_t*>(compressed.data()), compressed.size()},
      {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
}

TEST(DecodeWholeEntry, GivesTheEntryBytes) {
  const std::string data = sample_data(3 << 20, 7);
  const auto d = deflated(data);
  std::string out;
  ASSERT_TRUE(decode(d.entry, d.compressed, out));
  EXPECT_EQ(out, data);
}

// Every fault the streaming reader reports is reported, in the same words.
TEST(DecodeWholeEntry, RefusesWhatTheStreamingReaderRefuses) {
  const std::string data = sample_data(200000, 3);
  const auto good = deflated(data);
  struct Case {
    const char* label;
    ZipEntry entry;
    std::string compressed;
    std::string message;
  };
  std::vector<Case> cases;
  {
    Case c{"damaged", good.entry, good.compressed, "\"data.bin\": deflate data is corrupt or truncated"};
    // Half of the compressed data is gone while the record stays the same.
    c.compressed.resize(c.compressed.size() / 2);
    cases.push_back(c);
  }
  {
    Case c{"longer than declared", good.entry, good.compressed,
           "\"data.bin\" decompresses to more than its declared size of 199999 bytes"};
    // The output buffer is now one byte too small for the 200000 bytes the data holds, and the
    // decoder must report that rather than cut the result short.
    c.entry.uncompressed_size -= 1;
    cases.push_back(c);
  }
  {
    Case c{"shorter than declared", good.entry, good.compressed,
           "\"data.bin\" is shorter than its declared size (200000 of 200001 bytes)"};
    // Decoding ends cleanly at 200000 bytes with one byte of the buffer unfilled.
    c.entry.uncompressed_size += 1;
    cases.push_back(c);
  }
  {
    Case c{"CRC-32", good.entry, good.compressed, ""};
    // Size and data still agree, so the checksum is the sole difference. The message must give the
    // altered value as expected and the true one as computed.
    c.entry.crc32 ^= 1;
    c.message = "CRC-32 mismatch in \"data.bin\" (expected " + hex32(c.entry.crc32) + ", got " +
                hex32(good.entry.crc32) + ")";
    cases.push_back(c);
  }
  {
    Case c{"not deflate", good.entry, good.compressed, "\"data.bin\" is not a deflate entry"};
    // The compressed bytes are still good deflate data; the method field alone must cause the
    // refusal.
    c.entry.method = static_cast<std::uint16_t>(ZipMethod::stored);
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    auto decoded = decode(c.entry, c.compressed, out);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.message);
  }
}

}  // namespace
}  // namespace brackwen::zip
