#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace brackwen::zip::testing {

// Reads entry `index` whole through chunks of `chunk` bytes.
Result<std::string> read_entry(const ZipArchive& archive, std::size_t index,
                               std::size_t chunk = 8192);

// Reads the archive held in `bytes`; fails the test when it cannot.
ZipArchive read_archive(std::string bytes);

// Data that compresses like real files: runs of words with random bytes mixed in.
std::string sample_data(std::size_t size, std::uint32_t seed);

// An archive built in memory by the writer, failing the test on any error.
struct TestEntry {
  ZipEntryOptions options;
  std::string data;
};
std::string build_zip(const std::vector<TestEntry>& entries);

// Where one entry's records sit in an archive without ZIP64 end records.
struct EntryRecords {
  std::size_t central = 0;  // start of the central directory header
  std::size_t local = 0;    // start of the local header
};
std::vector<EntryRecords> locate_entries(const std::string& zip);

std::uint16_t get16(const std::string& bytes, std::size_t offset);
std::uint32_t get32(const std::string& bytes, std::size_t offset);
void put16(std::string& bytes, std::size_t offset, std::uint16_t value);
void put32(std::string& bytes, std::size_t offset, std::uint32_t value);
void put64(std::string& bytes, std::size_t offset, std::uint64_t value);

// Field offsets inside the headers.
inline constexpr std::size_t kLocalFlags = 6, kLocalMethod = 8, kLocalCrc = 14,
                             kLocalCompressed = 18, kLocalSize = 22, kLocalName = 30;
inline constexpr std::size_t kCentralFlags = 8, kCentralMethod = 10, kCentralCrc = 16,
                             kCentralCompressed = 20, kCentralSize = 24, kCentralOffset = 42,
                             kCentralName = 46;

}  // namespace brackwen::zip::testing
