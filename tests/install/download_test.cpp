/*
 * Downloads packages from loopback servers into a temporary directory and checks the file left on
 * disk, the error text, the requests the server saw and the progress events. The first fixture
 * serves fixed routes for plain transfers, statuses and size limits. The second lists a package
 * with its true size and digest on a server that can cut, stall, slow or refuse, and follows how a
 * transfer is retried and resumed. An event log runs such a download as a job and keeps its timed
 * events. The retry schedule is process-wide state, so tests that change it put the zero waits
 * back.
 */
#include "install/source/download.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/job.h"
#include "install/flaky_server.h"
#include "install/io/sha256.h"
#include "install/no_waits.h"
#include "net/http_client.h"
#include "net/loopback_server.h"
#include "support/closed_port.h"
#include "support/system_error_texts.h"
#include "support/temp_dir.h"

namespace brackwen::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brackwen::testing::read_file;
using brackwen::testing::write_file;

// A fixed seed makes every call give the same sequence, so a shorter result is a prefix of a
// longer one. Bytes repeat in no simple pattern, so a piece written at the wrong offset shows up
// in a comparison.
std::string patterned_bytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // The top 8 bits are taken because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Downloads `url` into `files` with no listed size or digest, as the plain transfer does.
Result<DownloadedFile> fetch(const std::string& url, const PartialFiles& files,
                             std::optional<uint64_t> size_limit = std::nullopt) {
  return download_resumable({url, std::nullopt, "", size_limit}, files);
}

std::string hex_digest(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

// Two calls with the same directory name the same data and record files, which is how a later
// download finds the partial file of an earlier one.
PartialFiles files_in(const fs::path& dir) { return partial_files(dir, "package.zip"); }

// Every progress event of one download, with the seconds since the log began; the download
// runs as a job's download phase, as an install runs it.
class EventLog final : public job::ProgressSink {
 public:
  struct Entry {
    double at;
    job::ProgressEvent event;
  };

  // The sink is set before the phase begins, so an event sent by the beginning itself would be
  // logged too. The members, scope_ among them, are already built when this body runs.
  explicit EventLog(uint64_t size) {
    job::set_progress_sink(this);
    job::begin(job::Phase::Download, size);
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  // The sink is taken away before the members are destroyed, so no later event is sent to a log
  // whose mutex and entries are gone.
  ~EventLog() override { job::set_progress_sink(nullptr); }

  // Each event is stamped under the lock, so entries stand in time order even if events come from
  // several threads.
  void on_progress(const job::ProgressEvent& event) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::chrono::duration<double>(Clock::now() - started_).count(), event});
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The longest time without an event.
  double longest_silence() {
    std::lock_guard lock(mutex_);
    // Only gaps between two logged events count: time before the first or after the last is not
    // seen, and a log with fewer than two events gives 0.
    double longest = 0;
    for (size_t i = 1; i < entries_.size(); ++i) {
      longest = std::max(longest, entries_[i].at - entries_[i - 1].at);
    }
    return longest;
  }
  // The attempt named by each wait before a retry, once per wait.
  std::vector<int> retried_attempts() {
    std::vector<int> attempts;
    std::optional<int> last;
    // This goes through entries(), which takes the lock itself; holding mutex_ here as well would
    // lock a non-recursive mutex twice.
    for (const auto& [at, event] : entries()) {
      if (event.attempt && event.attempt != last) attempts.push_back(*event.attempt);
      // An event without an attempt resets this, so two waits for the same attempt number count
      // separately when data arrived between them: 2, 2, none, 2 gives {2, 2}, while 2, 2, 3 gives
      // {2, 3}.
      last = event.attempt;
    }
    return attempts;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Declared first, so the job scope is entered before the other members exist and left after they
  // are gone.
  job::Scope scope_;
  const Clock::time_point started_ = Clock::now();
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The routes are registered before the server starts, and their handlers read body_ through the
// fixture. The error route sends the package bytes too, so a client that saved the body of a
// failed response would leave a file behind.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : body_(patterned_bytes(300000)) {
    server_.routes().Get("/package.zip", [this](const httplib::Request&, httplib::Response& response) {
      server_.count_request();
      response.set_content(body_, "application/zip");
    });
    server_.routes().Get("/missing.zip", [this](const httplib::Request&, httplib::Response& response) {
      server_.count_request();
      response.status = 404;
      response.set_content(body_, "text/plain");
    });
    server_.routes().Get("/teapot.zip", [](const httplib::Request&, httplib::Response& response) {
      response.status = 599;
    });
    server_.routes().Get("/moved.zip", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/package.zip", 301);
    });
    // Promises the whole body, sends 100,000 bytes of it and hangs up.
    server_.routes().Get("/cut.zip", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(
          body_.size(), "application/zip",
          [this](size_t offset, size_t, httplib::DataSink& sink) {
            // Each call sends 10,000 bytes, so offsets 0 to 90,000 are served and the eleventh
            // call, at 100,000, ends the response 200,000 bytes short of the promised length.
            if (offset >= 100000) return false;
            return sink.write(body_.data() + offset, 10000);
          });
    });
    server_.start();
  }

  brackwen::testing::TempDir dir_;
  brackwen::testing::LoopbackServer server_;
  std::string body_;
};

TEST_F(DownloadTest, StreamsTheBodyIntoTheFileReplacingOldContent) {
  const auto files = files_in(dir_.path());
  const fs::path destination = files.data;
  // At 400,000 bytes the old file is longer than the 300,000-byte body, so overwriting it without
  // truncating would leave a tail of old bytes.
  write_file(destination, std::string(400000, 'o'));
  for (const char* path : {"/package.zip", "/moved.zip"}) {
    SCOPED_TRACE(path);
    auto saved = fetch(server_.url(path), files);
    ASSERT_TRUE(saved) << saved.error();
    // Comparing inside EXPECT_TRUE keeps a failure from printing 300,000 bytes of binary data.
    EXPECT_TRUE(read_file(destination) == body_);
  }
}

TEST_F(DownloadTest, AFailedStatusCreatesNothingAndReadsNoBody) {
  const auto files = files_in(dir_.path());
  const fs::path destination = files.data;
  auto missing = fetch(server_.url("/missing.zip"), files);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not download release package: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(destination));

  auto odd = fetch(server_.url("/teapot.zip"), files);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Could not download release package: HTTP 599 <unknown status code>");
  EXPECT_FALSE(fs::exists(destination));

  // A resumable partial file is left exactly as it was, record and all.
  write_file(destination, "earlier");
  // The record names the very URL requested next, so the partial file belongs to this download and
  // the 404 is the sole reason to leave it alone.
  const std::string record = partial_record_json({server_.url("/missing.zip"), {}, "", "\"v\""});
  write_file(files.record, record);
  EXPECT_FALSE(fetch(server_.url("/missing.zip"), files));
  EXPECT_EQ(read_file(destination), "earlier");
  EXPECT_EQ(read_file(files.record), record);
}

TEST_F(DownloadTest, RefusedUrlsAndUnreachableServersCreateNothing) {
  const auto files = files_in(dir_.path());
  const fs::path destination = files.data;
  const int before = server_.request_count();
  // This address points at the running server and differs from a working one only in the case of
  // its scheme, which is matched exactly.
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/package.zip";
  for (const std::string& url : {upper, std::string("./releases/package.zip"),
                                 std::string("ftp://127.0.0.1/package.zip")}) {
    SCOPED_TRACE(url);
    auto refused = fetch(url, files);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Package URL must use http or https.");
  }
  // An unchanged count shows that the URLs are refused before a request is made.
  EXPECT_EQ(server_.request_count(), before);

  {
    const brackwen::testing::ClosedPort closed;
    auto unreachable =
        fetch("http://127.0.0.1:" + std::to_string(closed.port()) + "/x.zip", files);
    ASSERT_FALSE(unreachable);
    // The reason after the prefix comes from the system and varies, so the test asks just that the
    // prefix is there and that something follows it.
    EXPECT_EQ(unreachable.error().rfind("Could not download release package: ", 0), 0u);
    EXPECT_NE(unreachable.error(), "Could not download release package: ");
    EXPECT_FALSE(fs::exists(destination));
  }

  // The download does not create a missing parent directory; opening the file fails and the
  // system's reason is passed on.
  auto no_directory = fetch(server_.url("/package.zip"), files_in(dir_ / "absent"));
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error(),
            "Could not create package download: " + brackwen::testing::missing_directory_text());
}

TEST_F(DownloadTest, ACutTransferKeepsItsPartialFile) {
  const auto files = files_in(dir_.path());
  const fs::path destination = files.data;
  auto cut = fetch(server_.url("/cut.zip"), files);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Could not download release package: the connection was closed early");
  ASSERT_TRUE(fs::exists(destination));
  const std::string partial = read_file(destination);
  // Tries that are cut must not pile up in the file: it holds the first 100,000 bytes once,
  // whatever number of tries was made.
  EXPECT_EQ(partial.size(), 100000u);
  EXPECT_TRUE(partial == body_.substr(0, partial.size()));
}

TEST_F(DownloadTest, ASizeLimitStopsTheTransferOneBytePastIt) {
  const auto files = files_in(dir_.path());
  const fs::path destination = files.data;
  // The file ends up with the smaller of limit + 1 and 300,000 bytes. A limit of 1,000 leaves
  // 1,001, and 300,000 is not passed, so the body is whole. The call succeeds even when stopped,
  // so a file longer than its limit is the sign of an oversized body.
  const struct {
    uint64_t limit;
    size_t expected_size;
  } cases[] = {{0, 1}, {1000, 1001}, {299999, 300000}, {300000, 300000}, {1000000, 300000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto saved = fetch(server_.url("/package.zip"), files, c.limit);
    ASSERT_TRUE(saved) << saved.error();
    const std::string content = read_file(destination);
    EXPECT_EQ(content.size(), c.expected_size);
    EXPECT_TRUE(content == body_.substr(0, c.expected_size));
  }
}

// A download whose target is the flaky server's package, listed with its true size and digest.
class ResumeTest : public ::testing::Test {
 protected:
  // body_ is declared before server_, so it is filled before the server is given it.
  ResumeTest() : body_(patterned_bytes(1000000)), server_(body_) {}

  DownloadTarget target() const {
    return {server_.url(), body_.size(), hex_digest(body_), body_.size()};
  }
  Result<DownloadedFile> download() { return download_resumable(target(), files_); }
  // Proves the partial file is exactly `expected`, and the reported digest is its digest.
  void expect_whole(const Result<DownloadedFile>& got, const std::string& expected) {
    // A failed ASSERT leaves this helper alone, and the calling test goes on with its next line.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->length, expected.size());
    EXPECT_EQ(got->sha256, hex_digest(expected));
    EXPECT_TRUE(read_file(files_.data) == expected);
  }

  std::string body_;
  install::testing::FlakyPackageServer server_;
  brackwen::testing::TempDir dir_;
  PartialFiles files_ = files_in(dir_.path());
};

TEST_F(ResumeTest, CutsAreResumedWithinOneCallSendingEachByteOnce) {
  server_.cut_after(300000, 2);
  expect_whole(download(), body_);
  const auto ranges = server_.ranges_asked();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=300000-");
  EXPECT_EQ(ranges[2], "bytes=600000-");
  // The three responses carry 300,000, 300,000 and 400,000 bytes. The allowance of 131,072 is less
  // than the 300,000 bytes that a single restart from the beginning would send again.
  EXPECT_LE(server_.bytes_sent(), body_.size() + 2 * 65536);
}

// A line that keeps dropping but delivers in between is followed to the end; attempts that get
// nowhere use the retries up, and their partial is what the next call continues.
TEST_F(ResumeTest, RepeatedCutsFailOnlyOnceAttemptsStopMakingProgress) {
  // A try that brings at least a tenth of the package, here 100,000 bytes, gives the retries back,
  // so each wait names attempt 2 again and nine cuts are survived. Tries of 50,000 bytes do not,
  // so the waits count 2, 3, 4, 5 and the fifth cut ends the call.
  const struct {
    const char* name;
    uint64_t cut_after;
    int cuts;
    bool succeeds;
    std::vector<int> retried_attempts;
  } cases[] = {
      {"a tenth each time", 100000, 9, true, {2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {"less than a tenth", 50000, 5, false, {2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install::testing::FlakyPackageServer server(body_);
    server.cut_after(c.cut_after, c.cuts);
    const DownloadTarget listed{server.url(), body_.size(), hex_digest(body_), body_.size()};
    EventLog log(body_.size());
    auto got = download_resumable(listed, files_);
    EXPECT_EQ(log.retried_attempts(), c.retried_attempts);
    EXPECT_EQ(server.requests().size(), c.retried_attempts.size() + 1);
    for (const auto& [at, event] : log.entries()) {
      // The total stays 5, the first try and four retries, even when progress has started the
      // count again.
      if (event.attempt) EXPECT_EQ(event.attempts, 5);
    }
    if (c.succeeds) {
      expect_whole(got, body_);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Could not download release package: the connection was closed early");
      // Five tries of 50,000 bytes leave 250,000 on disk. The server's cuts are then used up, so
      // the next call asks from byte 250,000 and runs to the end.
      EXPECT_EQ(fs::file_size(files_.data), 5 * c.cut_after);
      expect_whole(download_resumable(listed, files_), body_);
      EXPECT_EQ(server.ranges_asked().back(), "bytes=" + std::to_string(5 * c.cut_after) + "-");
    }
    // The cases share files_, so the next one must start without this one's data and record.
    fs::remove(files_.data);
    fs::remove(files_.record);
  }
}

// While nothing arrives the page still hears of it every second: a stall lets the rate fall
// until no time left is promised, and a wait before a retry counts down to the next attempt.
TEST_F(ResumeTest, StallsAndRetryWaitsAreReportedEverySecond) {
  // About 650 kB/s, with four and a half seconds of nothing after 600,000 bytes.
  server_.pace(100ms);
  server_.stall_after(600000, 4500ms);
  {
    EventLog log(body_.size());
    expect_whole(download(), body_);
    EXPECT_LE(log.longest_silence(), 1.0);
    std::vector<job::ProgressEvent> stalled;
    for (const auto& [at, event] : log.entries()) {
      // The server sends 65,536 bytes at a time: nine blocks make 589,824, and the tenth passes
      // 600,000 at 655,360. Events with that count are therefore those of the stall.
      if (event.done == 655360 && event.bytes_per_second) stalled.push_back(event);
    }
    ASSERT_GE(stalled.size(), 5u);
    for (size_t i = 1; i < stalled.size(); ++i) {
      EXPECT_LE(*stalled[i].bytes_per_second, *stalled[i - 1].bytes_per_second);
    }
    EXPECT_GT(*stalled.front().bytes_per_second, 300000);
    EXPECT_TRUE(stalled.front().seconds_left.has_value());
    EXPECT_EQ(*stalled.back().bytes_per_second, 0);
    EXPECT_FALSE(stalled.back().seconds_left.has_value());
  }

  // Waits of 1,200 ms are reported in seconds rounded up, so each one reads 2 and then 1.
  net::set_retry_schedule({{1200ms, 1200ms, 1200ms, 1200ms}});
  install::testing::FlakyPackageServer failing(body_);
  failing.fail_with(500, 2);
  {
    EventLog log(body_.size());
    auto got = download_resumable({failing.url(), body_.size(), hex_digest(body_), body_.size()},
                                  files_);
    // The zero waits return before the checks, so a failing one cannot slow the tests that follow.
    net::set_retry_schedule({{0ms, 0ms, 0ms, 0ms}});
    expect_whole(got, body_);
    EXPECT_LE(log.longest_silence(), 1.0);
    EXPECT_EQ(log.retried_attempts(), (std::vector<int>{2, 3}));
    std::vector<std::pair<int, int>> countdown;  // attempt, seconds to it
    for (const auto& [at, event] : log.entries()) {
      if (!event.attempt) continue;
      // files_ still holds the package from the first half of the test, fetched from another
      // server; none of it is counted as progress here.
      EXPECT_EQ(event.done, 0u);
      EXPECT_EQ(event.attempts, 5);
      // Reports may come more often than the number changes, so equal neighbours are folded into
      // one.
      if (countdown.empty() || countdown.back() != std::pair{*event.attempt, *event.retry_in}) {
        countdown.emplace_back(*event.attempt, *event.retry_in);
      }
    }
    const std::vector<std::pair<int, int>> expected{{2, 2}, {2, 1}, {3, 2}, {3, 1}};
    // A report that falls on the last instant of a wait may read 0.
    std::erase_if(countdown, [](const auto& entry) { return entry.second == 0; });
    EXPECT_EQ(countdown, expected);
    // Once data arrives the retry fields are cleared, so the last event no longer names an
    // attempt.
    EXPECT_FALSE(log.entries().back().event.attempt.has_value());
  }
}

// A resumed download's rate is what arrives now, not what was on the disk already.
TEST_F(ResumeTest, AResumedDownloadsRateCountsOnlyWhatArrivesNow) {
  // Without retries the single cut ends the call, leaving 300,000 bytes for the next call to
  // resume.
  net::set_retry_schedule({{}});
  server_.cut_after(300000, 1);
  ASSERT_FALSE(download());
  net::set_retry_schedule({{0ms, 0ms, 0ms, 0ms}});
  // About 330 kB/s for the 700,000 bytes left: a rate taking in the 300,000 on disk would show
  // over 600 kB/s after the first second.
  server_.pace(200ms);
  EventLog log(body_.size());
  expect_whole(download(), body_);
  std::vector<double> rates;
  for (const auto& [at, event] : log.entries()) {
    if (event.bytes_per_second) rates.push_back(*event.bytes_per_second);
  }
  ASSERT_FALSE(rates.empty()) << "no rate in a download of over a second";
  // The bound lies between the true rate, 65,536 bytes every 200 ms or about 328,000 a second, and
  // the 628,000 that counting the bytes on disk would show after one second.
  EXPECT_LT(*std::max_element(rates.begin(), rates.end()), 480000);
}

TEST_F(ResumeTest, StatusesAreRetriedOnlyWhenTheyMayPass) {
  // Five tries are made at most, so four 503s are survived and five are not. The 403 and 404 rows
  // fail just once: a retry would have succeeded, so one request and an error prove that none was
  // made.
  const struct {
    int status;
    int failures;
    bool succeeds;
    size_t requests;
  } cases[] = {{503, 4, true, 5}, {503, 5, false, 5}, {429, 2, true, 3}, {500, 1, true, 2},
               {502, 1, true, 2}, {504, 1, true, 2},  {408, 1, true, 2},  {404, 1, false, 1},
               {403, 1, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    install::testing::FlakyPackageServer server(body_);
    server.fail_with(c.status, c.failures);
    auto got = download_resumable({server.url(), body_.size(), hex_digest(body_),
                                   body_.size()},
                                  files_);
    EXPECT_EQ(server.ranges_asked().size(), c.requests);
    if (c.succeeds) {
      expect_whole(got, body_);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Could not download release package: HTTP " +
                                 net::status_text(c.status));
    }
    fs::remove(files_.data);
    fs::remove(files_.record);
  }
}

TEST_F(ResumeTest, AShortRetryAfterIsWaitedOutAndACancelEndsAWaitAtOnce) {
  server_.fail_with(503, 1, "1");
  auto started = std::chrono::steady_clock::now();
  expect_whole(download(), body_);
  // The scheduled waits are zero here, so a full second can come only from the server's
  // Retry-After value of 1.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);

  net::set_retry_schedule({{60s}});
  server_.fail_with(503, 1);
  {
    // The scope is opened before the thread starts, so the cancel request finds a job to act on.
    job::Scope scope;
    std::thread canceller([] {
      std::this_thread::sleep_for(200ms);
      job::request_cancel();
    });
    started = std::chrono::steady_clock::now();
    auto cancelled = download();
    // Joined before the assertion, since returning with the thread still joinable would terminate
    // the process.
    canceller.join();
    ASSERT_FALSE(cancelled);
    // A cancelled wait reports the failure that led to it, not the cancellation.
    EXPECT_EQ(cancelled.error(), "Could not download release package: HTTP 503 Service Unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  net::set_retry_schedule({{0ms, 0ms, 0ms, 0ms}});
}

TEST_F(ResumeTest, APartialThatCannotBeContinuedIsNeverSpliced) {
  // Same length as the package, other bytes.
  const std::string other = patterned_bytes(1000001).substr(1);
  using Server = install::testing::FlakyPackageServer;
  // In each case a cut first try leaves a partial file, then something changes so that appending
  // to it would give a wrong file. The second call must end with the whole package as the server
  // now has it.
  const struct {
    const char* name;
    std::function<void(Server&)> between;  // what changes after the first, cut try
    const std::string* expected;
  } cases[] = {
      {"server ignores ranges", [](Server& server) { server.ignore_ranges(); }, &body_},
      {"file changed under a new ETag", [&](Server& server) { server.set_body(other); }, &other},
      {"no validator to resume by", [](Server& server) { server.drop_validator(); }, &body_},
      {"partial longer than the package",
       [this](Server&) { write_file(files_.data, body_ + "tail"); }, &body_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(body_);
    const DownloadTarget listed{server.url(), body_.size(), hex_digest(body_),
                                body_.size()};
    net::set_retry_schedule({{}});
    server.cut_after(300000, 1);
    ASSERT_FALSE(download_resumable(listed, files_));
    net::set_retry_schedule({{0ms, 0ms, 0ms, 0ms}});
    c.between(server);
    expect_whole(download_resumable(listed, files_), *c.expected);
  }
}

TEST_F(ResumeTest, AWholePartialIsAcceptedFromARangeNotSatisfiable) {
  server_.cut_after(body_.size(), 1);
  net::set_retry_schedule({{}});
  // The server hangs up right after the last byte, before the client saw the end of the body.
  (void)download();
  net::set_retry_schedule({{0ms, 0ms, 0ms, 0ms}});
  expect_whole(download(), body_);
  // With all 1,000,000 bytes on disk the range starts at the package's very end, where there is
  // nothing to send. The reported digest must therefore come from the bytes already in the file.
  EXPECT_EQ(server_.ranges_asked().back(), "bytes=1000000-");
}

}  // namespace
}  // namespace brackwen::install
