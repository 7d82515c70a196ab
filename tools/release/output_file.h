#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "zip/zip_writer.h"

namespace brackwen::release {

// A file written beside its final place under a temporary name and renamed over it only when
// complete, so that a reader sees the old file or the new one, never half of one. Dropped
// without commit(), the temporary file is removed.
class StagedFile {
 public:
  // Creates the temporary file next to `final_path`. Fails with the system's error text.
  static Result<StagedFile> create(const std::filesystem::path& final_path);

  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  const std::filesystem::path& temporary_path() const { return temporary_; }
  const std::filesystem::path& final_path() const { return final_; }

  // An output for the ZIP writer that writes into the temporary file. It must not outlive this.
  std::unique_ptr<zip::ZipOutput> zip_output();

  // Appends bytes. Fails with the system's error text.
  Status write(std::string_view bytes);

  // Writes out what is buffered, flushes it to the disk and closes the file. Fails with the
  // system's error text.
  Status close();

  // Renames the closed temporary file onto the final path. Fails with the system's error text.
  Status commit();

 private:
  StagedFile(std::filesystem::path final_path, std::filesystem::path temporary, int fd);
  Status flush_buffer();
  Status overwrite(std::uint64_t offset, std::string_view bytes);

  class ZipSink;

  std::filesystem::path final_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
  std::string buffer_;
};

}  // namespace brackwen::release
