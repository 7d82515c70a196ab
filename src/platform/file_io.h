#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace brackwen::platform {

// Whether a file opened for writing starts empty, writes after what is already there, or keeps
// it and writes where it is told.
enum class ExistingContent { Truncate, Append, Keep };

// One open file, closed when it goes away. Every failure is the system's error text.
class File {
 public:
  static Result<File> open_for_reading(const std::filesystem::path& path);
  // Creates the file when missing; `permissions` are the Unix mode bits before the umask.
  static Result<File> open_for_writing(const std::filesystem::path& path, ExistingContent existing,
                                       unsigned permissions = 0644);
  // A file on no disk, held in memory and gone once closed: written and read like any other,
  // but never written out by a flush. `name` only labels it for the system's tools. Fails where
  // the system has no such files.
  static Result<File> create_in_memory(const char* name);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Up to `length` bytes; 0 at the end of the file.
  Result<std::size_t> read(char* buffer, std::size_t length);
  // Up to `length` bytes from `offset`, leaving the file position alone; 0 at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t length);
  // The file's size now.
  Result<std::uint64_t> size() const;
  Status write_all(std::string_view bytes);
  // Writes at `offset` without moving the file position; a gap before it reads as zeros.
  Status write_at(uint64_t offset, std::string_view bytes);
  // Writes the file's data to the disk.
  Status flush_data();
  // Asks the system to start writing `length` bytes from `offset` to the disk without waiting
  // for them (0 means up to the end), so that a later flush finds little left to do. Only a hint:
  // where the system has no such request it does nothing, and its failure is not an error.
  void start_writeback(uint64_t offset = 0, uint64_t length = 0);
  // Closes now, so that a write error the system reports only at close is still seen.
  Status close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct FileInfo {
  enum class Kind { Regular, Directory, Other };
  Kind kind = Kind::Other;
  uint64_t size = 0;
  unsigned permissions = 0;  // the Unix permission bits (0 where the system has none)
};

// What stands at `path`, links followed; nullopt when nothing does (also when a component of
// the path is not a directory). Fails with the system's error text when the query itself fails.
Result<std::optional<FileInfo>> query_file(const std::filesystem::path& path);

// Creates the directory and its missing parents, tolerating another thread or process creating
// any of them at the same moment. Fails with the system's error text.
Status create_directories_shared(const std::filesystem::path& directory);

}  // namespace brackwen::platform
