/*
 * Builds, reads, inspects and patches ZIP archives held in strings, so tests can work without disk
 * files. `build_zip` sends entries through the real writer, while `read_archive` and `read_entry`
 * take the bytes back through the real reader. `locate_entries` parses the directory by itself,
 * which gives tests record positions that do not rest on the reader. The get and put helpers then
 * check or alter little-endian fields at those positions.
 */
#include "zip/zip_test_support.h"

#include <gtest/gtest.h>

namespace brackwen::zip::testing {

Result<std::string> read_entry(const ZipArchive& archive, std::size_t index, std::size_t chunk) {
  BRACKWEN_TRY_ASSIGN(reader, archive.open_entry(index));
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    // A read of zero bytes marks the end of the entry, so `chunk` must be above zero or the loop
    // stops before any data arrives.
    BRACKWEN_TRY_ASSIGN(n, reader.read(buffer.data(), buffer.size()));
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  return out;
}

ZipArchive read_archive(std::string bytes) {
  auto archive = ZipArchive::read(memory_zip_source(std::move(bytes)));
  if (!archive) ADD_FAILURE() << "archive not readable: " << archive.error();
  return archive ? std::move(*archive) : *ZipArchive::read(memory_zip_source(build_zip({})));
}

std::string sample_data(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"brackwen ", "launcher ", "release ", "package ",
                                       "entry ",    "window\n",  "0123456789", "\t"};
  std::string out;
  out.reserve(size);
  // The added 1 gives seed 0 a nonzero start; xorshift never leaves a state of 0. Equal seeds
  // yield equal data.
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  while (out.size() < size) {
    const std::uint32_t r = next();
    if (r % 5 == 0) {
      out.push_back(static_cast<char>(next() & 0xFF));
    } else {
      out.append(kWords[r % 8]);
    }
  }
  // The last word may overshoot, so the result is cut to exactly `size` bytes.
  out.resize(size);
  return out;
}

std::string build_zip(const std::vector<TestEntry>& entries) {
  std::string bytes;
  ZipWriter writer(string_zip_output(bytes));
  for (const TestEntry& entry : entries) {
    const Status added = writer.add_entry(entry.options, entry.data);
    EXPECT_TRUE(added) << added.error();
  }
  const Status finished = writer.finish();
  EXPECT_TRUE(finished) << finished.error();
  return bytes;
}

std::uint16_t get16(const std::string& bytes, std::size_t offset) {
  // `at` throws on an offset past the end, so a wrong position shows up as an exception.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(offset)) |
                                    (static_cast<unsigned char>(bytes.at(offset + 1)) << 8));
}

std::uint32_t get32(const std::string& bytes, std::size_t offset) {
  return get16(bytes, offset) | (static_cast<std::uint32_t>(get16(bytes, offset + 2)) << 16);
}

void put16(std::string& bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<char>(value & 0xFF);
  bytes.at(offset + 1) = static_cast<char>(value >> 8);
}

void put32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  put16(bytes, offset, static_cast<std::uint16_t>(value));
  put16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

void put64(std::string& bytes, std::size_t offset, std::uint64_t value) {
  put32(bytes, offset, static_cast<std::uint32_t>(value));
  put32(bytes, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

std::vector<EntryRecords> locate_entries(const std::string& zip) {
  std::vector<EntryRecords> out;
  // Searching from the back passes over entry data that happens to hold the same four bytes.
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end record";
    return out;
  }
  std::size_t count = get16(zip, end + 10);
  std::size_t pos = get32(zip, end + 16);
  if (pos == 0xFFFFFFFF && end >= 20) {
    // ZIP64 end record, found through its locator.
    const std::size_t zip64_end = get32(zip, end - 20 + 8);
    count = get32(zip, zip64_end + 32);
    pos = get32(zip, zip64_end + 48);
  }
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({pos, get32(zip, pos + kCentralOffset)});
    // A central header is 46 fixed bytes plus name, extra field and comment; a 4-byte name alone
    // gives a step of 50.
    pos += 46 + get16(zip, pos + 28) + get16(zip, pos + 30) + get16(zip, pos + 32);
  }
  return out;
}

}  // namespace brackwen::zip::testing
