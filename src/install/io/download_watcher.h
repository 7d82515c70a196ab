#pragma once

#include <cstdint>
#include <filesystem>

namespace brackwen::install {

// Sees a download's bytes reach its data file, in order, from the thread that writes them.
class DownloadWatcher {
 public:
  virtual ~DownloadWatcher() = default;
  // A response body begins to land at `offset` of `data_file`: 0 when the file starts afresh,
  // else where an earlier attempt stopped. The file will not grow past `final_size` bytes.
  virtual void body_begins(const std::filesystem::path& data_file, uint64_t offset,
                           uint64_t final_size) = 0;
  // The data file holds the first `length` bytes of the download.
  virtual void wrote(uint64_t length) = 0;
};

// Tells two watchers of one download (either may be null) of everything, the first one first.
class BothWatchers final : public DownloadWatcher {
 public:
  BothWatchers(DownloadWatcher* first, DownloadWatcher* second) : first_(first), second_(second) {}
  void body_begins(const std::filesystem::path& data_file, uint64_t offset,
                   uint64_t final_size) override {
    if (first_ != nullptr) first_->body_begins(data_file, offset, final_size);
    if (second_ != nullptr) second_->body_begins(data_file, offset, final_size);
  }
  void wrote(uint64_t length) override {
    if (first_ != nullptr) first_->wrote(length);
    if (second_ != nullptr) second_->wrote(length);
  }

 private:
  DownloadWatcher* first_;
  DownloadWatcher* second_;
};

}  // namespace brackwen::install
