#include "install/stage/streaming_unpack.h"

#include <memory>
#include <system_error>
#include <utility>

#include "core/job.h"
#include "install/stage/entry_writer.h"
#include "install/stage/extraction.h"
#include "records/path_keys.h"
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
        return pass_.written_ >= end || pass_.download_over_ || !pass_.trustworthy_;
      });
      pass_.waiting_for_ = 0;
      if (!pass_.trustworthy_) return fail("the download started over");
      if (pass_.written_ < end) return fail("the download ended before these bytes arrived");
    }
    return file_->read_at(offset, buffer, length);
  }

 private:
  StreamingUnpack& pass_;
  std::unique_ptr<zip::ZipSource> file_;
};

StreamingUnpack::StreamingUnpack(std::filesystem::path stage, StageLedger& ledger)
    : stage_(std::move(stage)), ledger_(ledger) {}

StreamingUnpack::~StreamingUnpack() { finish(); }

void StreamingUnpack::body_begins(const std::filesystem::path& data_file, uint64_t offset,
                                  uint64_t final_size) {
  std::lock_guard lock(mutex_);
  if (started_) {
    // A resumed body continues the same bytes; any other means the file was started over.
    if (offset == 0 || offset != written_) {
      trustworthy_ = false;
      ledger_.distrust_local_headers();
      changed_.notify_all();
    }
    return;
  }
  // A download that continues an earlier command's file is left to the usual unpacking.
  if (offset != 0 || download_over_) return;
  try {
    digester_.emplace(ledger_);
    if (!digester_->start()) digester_.reset();
    thread_ = std::thread([this, data_file, final_size] { run(data_file, final_size); });
    started_ = true;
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

void StreamingUnpack::stop_taking() {
  {
    std::lock_guard lock(mutex_);
    download_over_ = true;
    rest_ = Rest::LeaveToCaller;
  }
  changed_.notify_all();
}

void StreamingUnpack::finish(Rest rest) {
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
}

bool StreamingUnpack::abandoned() const {
  std::lock_guard lock(mutex_);
  return !trustworthy_ || job::cancel_requested();
}

bool StreamingUnpack::done_taking() const {
  std::lock_guard lock(mutex_);
  return done_taking_locked();
}

bool StreamingUnpack::done_taking_locked() const {
  return !trustworthy_ || job::cancel_requested() ||
         (download_over_ && rest_ == Rest::LeaveToCaller);
}

void StreamingUnpack::run(std::filesystem::path data_file, uint64_t final_size) {
  auto opened = zip::open_growing_zip_file(data_file, final_size);
  if (!opened) return;
  const std::shared_ptr<zip::ZipSource> source =
      std::make_shared<GrowingSource>(*this, std::move(*opened));
  // Read back while the download leaves time, instead of after it. Without a digesting thread
  // the check reads the files later.
  EntryWriter writer(stage_, ledger_, digester_ ? &*digester_ : nullptr);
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
    // Claimed under the lock that stop_taking takes: once it has returned, the pass claims
    // nothing more.
    std::lock_guard lock(mutex_);
    if (done_taking_locked()) return false;
    if (!entry.is_directory() &&
        !ledger_.claim(records::relative_path_key(entry.name), EntryOrigin{entry, local.data_offset})) {
      return false;
    }
  }
  auto written = writer.write(entry, *target, *reader, [&](uint64_t, size_t) -> Status {
    if (abandoned()) return fail("stopped");
    return {};
  });
  return written.has_value();
}

}  // namespace brackwen::install
