#include "install/stage/streaming_unpack.h"

#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/job.h"
#include "install/stage/entry_writer.h"
#include "install/stage/extraction.h"
#include "zip/zip_source.h"

namespace brackwen::install {

// The download's file as an archive source: a read waits until the download has written the
// bytes it asks for, and fails once they will not come.
class StreamingUnpack::GrowingSource final : public zip::ZipSource {
 public:
  GrowingSource(StreamingUnpack& pass, std::unique_ptr<zip::ZipSource> file)
      : pass_(pass), file_(std::move(file)) {}

  std::uint64_t size() const override { return file_->size(); }

  Status read_at(std::uint64_t offset, char* buffer, std::size_t length) override {
    const std::uint64_t end = offset + length;
    if (end < offset || end > file_->size()) return fail("read past the end of the archive");
    {
      std::unique_lock lock(pass_.mutex_);
      pass_.waiting_for_ = end;
      pass_.changed_.wait(lock, [&] {
        return pass_.written_ >= end || pass_.download_over_ || !pass_.result_.trustworthy;
      });
      pass_.waiting_for_ = 0;
      if (!pass_.result_.trustworthy) return fail("the download started over");
      if (pass_.written_ < end) return fail("the download ended before these bytes arrived");
    }
    return file_->read_at(offset, buffer, length);
  }

 private:
  StreamingUnpack& pass_;
  std::unique_ptr<zip::ZipSource> file_;
};

StreamingUnpack::StreamingUnpack(std::filesystem::path stage,
                                 const std::vector<manifest::ReleaseFile>* listed)
    : stage_(std::move(stage)), listed_(listed) {}

StreamingUnpack::~StreamingUnpack() { (void)finish(); }

void StreamingUnpack::body_begins(const std::filesystem::path& data_file, uint64_t offset,
                                  uint64_t final_size) {
  std::lock_guard lock(mutex_);
  if (result_.started) {
    // A resumed body continues the same bytes; any other means the file was started over.
    if (offset == 0 || offset != written_) {
      result_.trustworthy = false;
      changed_.notify_all();
    }
    return;
  }
  // A download that continues an earlier command's file is left to the usual unpacking.
  if (offset != 0 || download_over_) return;
  try {
    digester_.emplace(digests_);
    if (!digester_->start()) digester_.reset();
    thread_ = std::thread([this, data_file, final_size] { run(data_file, final_size); });
    result_.started = true;
  } catch (const std::system_error&) {
    // Without a thread the package is unpacked after the download, as it would be anyway.
  }
}

void StreamingUnpack::wrote(uint64_t length) {
  bool wanted = false;
  {
    std::lock_guard lock(mutex_);
    written_ = length;
    wanted = waiting_for_ != 0 && length >= waiting_for_;
  }
  // Waking the pass for every few KB would cost the download a switch each time.
  if (wanted) changed_.notify_all();
}

StreamedStage StreamingUnpack::stop_taking() {
  StreamedStage snapshot;
  {
    std::lock_guard lock(mutex_);
    download_over_ = true;
    rest_ = Rest::LeaveToCaller;
    snapshot.entries = result_.entries;
    snapshot.unfinished = result_.unfinished;
    snapshot.started = result_.started;
    snapshot.trustworthy = result_.trustworthy;
    // What the entry in hand has written so far takes room on the disk too.
    snapshot.bytes_written = result_.bytes_written + in_hand_written_.load();
  }
  changed_.notify_all();
  return snapshot;
}

StreamedStage StreamingUnpack::finish(Rest rest) {
  {
    std::lock_guard lock(mutex_);
    download_over_ = true;
    rest_ = rest;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (digester_) {
    digester_->finish();
    digester_.reset();
  }
  std::lock_guard lock(mutex_);
  result_.digests.merge(digests_);
  return result_;
}

bool StreamingUnpack::abandoned() const {
  std::lock_guard lock(mutex_);
  return !result_.trustworthy || job::cancel_requested();
}

bool StreamingUnpack::done_taking() const {
  std::lock_guard lock(mutex_);
  return done_taking_locked();
}

bool StreamingUnpack::done_taking_locked() const {
  return !result_.trustworthy || job::cancel_requested() ||
         (download_over_ && rest_ == Rest::LeaveToCaller);
}

void StreamingUnpack::run(std::filesystem::path data_file, uint64_t final_size) {
  auto opened = zip::open_growing_zip_file(data_file, final_size);
  if (!opened) return;
  const std::shared_ptr<zip::ZipSource> source =
      std::make_shared<GrowingSource>(*this, std::move(*opened));
  // Read back while the download leaves time, instead of after it. Without a digesting thread
  // the check reads the files later.
  EntryWriter writer(stage_, listed_, digester_ ? &*digester_ : nullptr);
  uint64_t offset = 0;
  while (!done_taking()) {
    auto local = zip::read_local_header(*source, offset);
    if (!local || !*local || !(*local)->sizes_known) return;
    if (!unpack(**local, source, writer)) return;
    offset = (*local)->data_offset + (*local)->entry.compressed_size;
  }
}

bool StreamingUnpack::unpack(const zip::LocalEntry& local,
                             const std::shared_ptr<zip::ZipSource>& source, EntryWriter& writer) {
  const zip::ZipEntry& entry = local.entry;
  // Names the usual unpacking refuses are left to it, so that it reports them; so are files the
  // list does not allow, which only the package's verdict can let in.
  if (entry.raw_name.find('\0') != std::string::npos) return false;
  auto target = writer.admit(entry, PackageTrust::ListedOnly);
  if (!target) return false;
  auto reader = zip::open_local_entry(source, local);
  if (!reader) return false;
  {
    // Decided under the lock that stop_taking takes: once it has answered, the pass begins no
    // entry that its answer does not name.
    std::lock_guard lock(mutex_);
    if (done_taking_locked()) return false;
    result_.unfinished = local;
  }
  auto written = writer.write(entry, *target, *reader, [&](uint64_t length, size_t) -> Status {
    in_hand_written_.store(length);
    if (abandoned()) return fail("stopped");
    return {};
  });
  if (!written) return false;
  std::lock_guard lock(mutex_);
  result_.unfinished.reset();
  result_.entries.push_back(local);
  result_.bytes_written += entry.uncompressed_size;
  in_hand_written_.store(0);
  return true;
}

namespace {

// The entries of a central directory by the offsets of their local headers.
class DirectoryIndex {
 public:
  explicit DirectoryIndex(const zip::ZipArchive& archive) : archive_(archive) {
    const auto& entries = archive.entries();
    for (size_t i = 0; i < entries.size(); ++i) by_offset_.emplace(entries[i].local_header_offset, i);
  }

  // The entry the directory places at the local header's offset, when it names the same bytes.
  std::optional<size_t> described(const zip::LocalEntry& local) const {
    const auto found = by_offset_.find(local.entry.local_header_offset);
    if (found == by_offset_.end()) return std::nullopt;
    if (archive_.entries()[found->second].raw_name != local.entry.raw_name) return std::nullopt;
    return found->second;
  }

  // The entry, when the directory describes the local header's data exactly as the pass read
  // it: the checks the usual unpacking makes before it trusts an entry's data.
  std::optional<size_t> exactly(const zip::LocalEntry& local) const {
    const auto index = described(local);
    if (!index) return std::nullopt;
    const zip::ZipEntry& entry = archive_.entries()[*index];
    const auto data = archive_.locate_entry_data(*index);
    if (!data || data->offset != local.data_offset || data->has_descriptor ||
        entry.method != local.entry.method || entry.crc32 != local.entry.crc32 ||
        entry.compressed_size != local.entry.compressed_size ||
        entry.uncompressed_size != local.entry.uncompressed_size) {
      return std::nullopt;
    }
    return index;
  }

 private:
  const zip::ZipArchive& archive_;
  std::unordered_map<uint64_t, size_t> by_offset_;
};

}  // namespace

std::optional<std::vector<bool>> confirm_streamed_entries(const StreamedStage& streamed,
                                                          const zip::ZipArchive& archive) {
  const auto& entries = archive.entries();
  std::vector<bool> confirmed(entries.size(), false);
  if (!streamed.started) return confirmed;
  if (!streamed.trustworthy || !entries_are_independent(entries)) return std::nullopt;
  const DirectoryIndex directory(archive);
  for (const auto& local : streamed.entries) {
    const auto index = directory.exactly(local);
    if (!index) return std::nullopt;
    // Execute bits live only in the directory: such an entry is simply written again.
    confirmed[*index] = !records_execute_bits(entries[*index]);
  }
  // A half-written file is overwritten when its entry is unpacked again, if it is the
  // directory's; any other would stay behind.
  if (streamed.unfinished && !directory.described(*streamed.unfinished)) return std::nullopt;
  return confirmed;
}

std::optional<size_t> entry_left_in_hand(const StreamedStage& streamed, const zip::ZipArchive& archive) {
  if (!streamed.unfinished) return std::nullopt;
  const auto index = DirectoryIndex(archive).exactly(*streamed.unfinished);
  if (!index || records_execute_bits(archive.entries()[*index])) return std::nullopt;
  return index;
}

}  // namespace brackwen::install
