#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"

namespace brackwen::platform {

// A whole file mapped into memory, unmapped when it goes away. Pages are read from (and
// written to) the file by the system as they are touched, so a large file costs no buffer.
// Every failure is the system's error text.
class MappedFile {
 public:
  // Maps an existing file for reading.
  static Result<MappedFile> map_for_reading(const std::filesystem::path& path);
  // Creates (or truncates) a file of exactly `size` bytes with its room taken on the disk, so
  // that writing through the map cannot run out of space, and maps it for writing.
  // `permissions` are the Unix mode bits before the umask.
  static Result<MappedFile> create_for_writing(const std::filesystem::path& path, uint64_t size,
                                               unsigned permissions);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Empty for a file mapped for reading.
  std::span<std::uint8_t> writable() { return writable_ ? std::span(data_, size_) : std::span<std::uint8_t>(); }

  // Unmaps and closes now, so that a failure to close the file is still reported.
  Status close();

 private:
  MappedFile(int fd, std::uint8_t* data, std::size_t size, bool writable)
      : fd_(fd), data_(data), size_(size), writable_(writable) {}
  void release();

  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool writable_ = false;
};

}  // namespace brackwen::platform
