#include "package/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/job.h"
#include "manifest/http_client.h"
#include "platform/files.h"

namespace brackwen::package {
namespace {

constexpr const char* kSaveFailure = "Could not save release package: ";

// Streams a body into the destination, which is created only once a 2xx head has arrived.
class FileReceiver final : public manifest::BodyReceiver {
 public:
  FileReceiver(const std::filesystem::path& destination, std::optional<uint64_t> size_limit)
      : destination_(destination), size_limit_(size_limit) {}
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;
  ~FileReceiver() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status begin_body(int) override {
    fd_ = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      return fail("Could not create package download: " + platform::system_error_text(errno));
    }
    return {};
  }

  Result<bool> receive(std::string_view bytes) override {
    bool keep_going = true;
    if (size_limit_) {
      // One byte past the limit is enough for the caller's size check to reject the file.
      const uint64_t allowed = *size_limit_ + 1 - written_;
      if (bytes.size() >= allowed) {
        bytes = bytes.substr(0, static_cast<size_t>(allowed));
        keep_going = false;
      }
    }
    while (!bytes.empty()) {
      const ssize_t count = ::write(fd_, bytes.data(), bytes.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        return fail(kSaveFailure + platform::system_error_text(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(count));
      written_ += static_cast<uint64_t>(count);
      job::advance(static_cast<uint64_t>(count));
    }
    if (job::cancel_requested()) return fail("Download cancelled.");
    return keep_going;
  }

  // True once the destination has been created.
  bool started() const { return fd_ >= 0; }

  // Flushes and closes the file, so that a delayed write error is still reported and a file
  // that is about to be trusted survives a power loss whole.
  Status finish() {
    if (fd_ < 0) return {};
    const int flushed = ::fdatasync(fd_) == 0 ? 0 : errno;
    const int closed = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    if (const int error = flushed != 0 ? flushed : closed; error != 0) {
      return fail(kSaveFailure + platform::system_error_text(error));
    }
    return {};
  }

 private:
  std::filesystem::path destination_;
  std::optional<uint64_t> size_limit_;
  uint64_t written_ = 0;
  int fd_ = -1;
};

}  // namespace

Status download_to_file(std::string_view url, const std::filesystem::path& destination,
                        std::optional<uint64_t> size_limit) {
  if (!manifest::is_http_url(url)) return fail("Package URL must use http or https.");
  auto client = manifest::launcher_http_client();
  if (!client) return fail("Could not download release package: " + client.error());

  FileReceiver receiver(destination, size_limit);
  auto got = client->get(url, receiver, manifest::BodyTiming::EachRead);
  if (!got) {
    auto& failure = got.error();
    switch (failure.kind) {
      case manifest::HttpFailureKind::Status:
        return fail("Could not download release package: HTTP " + failure.text);
      case manifest::HttpFailureKind::Receiver:
        // The receiver's messages are already complete.
        return fail(std::move(failure.text));
      case manifest::HttpFailureKind::Transport:
        // Once the body has begun, a failing network is a failed save of the partial file.
        if (receiver.started()) return fail(kSaveFailure + failure.text);
        return fail("Could not download release package: " + failure.text);
    }
  }
  return receiver.finish();
}

}  // namespace brackwen::package
