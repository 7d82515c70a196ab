/*
 * Exercises download_to_file over real HTTP, against a loopback server and a temporary directory
 * that belong to the running test. The fixture registers its routes before it starts the server,
 * and the tests then fetch a URL into a path of their own. What lands on disk is compared with
 * body_, the fixed bytes behind the routes, or the error text and the absence of a file are
 * checked. Together the cases separate failures that leave the destination alone from a broken
 * transfer, which keeps what had arrived.
 */
#include "package/download.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "manifest/loopback_server.h"
#include "support/temp_dir.h"

namespace brackwen::package {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A linear congruential generator with a fixed seed, so the bytes are the same in each run. The
// state wraps modulo 2^32, which is well defined for an unsigned type, and the top byte is taken
// because the low bits of such a generator repeat after short periods. A chunk written twice or at
// the wrong place therefore shows up in a comparison.
std::string patterned_bytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : body_(patterned_bytes(300000)) {
    server_.routes().Get("/package.zip", [this](const httplib::Request&, httplib::Response& response) {
      server_.count_request();
      response.set_content(body_, "application/zip");
    });
    // The 404 carries the full body, so a client that saved error pages would leave a visible file
    // behind.
    server_.routes().Get("/missing.zip", [this](const httplib::Request&, httplib::Response& response) {
      server_.count_request();
      response.status = 404;
      response.set_content(body_, "text/plain");
    });
    // 599 has no registered reason phrase, which brings out the fallback text in the error
    // message.
    server_.routes().Get("/teapot.zip", [](const httplib::Request&, httplib::Response& response) {
      response.status = 599;
    });
    server_.routes().Get("/moved.zip", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/package.zip", 301);
    });
    // Promises the whole body, sends 100,000 bytes of it and hangs up.
    server_.routes().Get("/cut.zip", [this](const httplib::Request&, httplib::Response& response) {
      // The offset runs 0, 10000 and so on up to 90000, which makes ten writes. At 100000 the
      // provider returns false and the connection ends, although 300000 bytes were announced.
      response.set_content_provider(
          body_.size(), "application/zip",
          [this](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset >= 100000) return false;
            return sink.write(body_.data() + offset, 10000);
          });
    });
    server_.start();
  }

  testing::TempDir dir_;
  testing::LoopbackServer server_;
  std::string body_;
};

TEST_F(DownloadTest, StreamsTheBodyIntoTheFileReplacingOldContent) {
  const fs::path destination = dir_ / "package.zip.download-1";
  // The old content is longer than the 300000-byte body, so a destination that was not truncated
  // would keep a tail of 'o' and fail the comparison.
  write_file(destination, std::string(400000, 'o'));
  for (const char* path : {"/package.zip", "/moved.zip"}) {
    SCOPED_TRACE(path);
    auto saved = download_to_file(server_.url(path), destination);
    ASSERT_TRUE(saved) << saved.error();
    // Comparing inside EXPECT_TRUE keeps a failure from printing 300000 binary bytes.
    EXPECT_TRUE(read_file(destination) == body_);
  }
}

TEST_F(DownloadTest, AFailedStatusCreatesNothingAndReadsNoBody) {
  const fs::path destination = dir_ / "package.zip.download-2";
  auto missing = download_to_file(server_.url("/missing.zip"), destination);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not download release package: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(destination));

  auto odd = download_to_file(server_.url("/teapot.zip"), destination);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Could not download release package: HTTP 599 <unknown status code>");
  EXPECT_FALSE(fs::exists(destination));

  // A file already there is left exactly as it was.
  write_file(destination, "earlier");
  EXPECT_FALSE(download_to_file(server_.url("/missing.zip"), destination));
  EXPECT_EQ(read_file(destination), "earlier");
}

TEST_F(DownloadTest, RefusedUrlsAndUnreachableServersCreateNothing) {
  const fs::path destination = dir_ / "package.zip.download-3";
  const int before = server_.request_count();
  // Points at a route that exists and counts its requests, so a request sent despite the refusal
  // would change the count compared below.
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/package.zip";
  for (const std::string& url : {upper, std::string("./releases/package.zip"),
                                 std::string("ftp://127.0.0.1/package.zip")}) {
    SCOPED_TRACE(url);
    auto refused = download_to_file(url, destination);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Package URL must use http or https.");
  }
  EXPECT_EQ(server_.request_count(), before);

  // A port that stays bound without listening refuses connections, and holding it bound keeps
  // any other test's server from taking it while the request runs.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  // Zero initialisation leaves the port 0, which lets the kernel choose a free one; getsockname
  // then reads the choice back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int closed_port = ntohs(address.sin_port);
  auto unreachable =
      download_to_file("http://127.0.0.1:" + std::to_string(closed_port) + "/x.zip", destination);
  ASSERT_FALSE(unreachable);
  // rfind with position 0 tests for a prefix. The text after it comes from the transport, so the
  // next line asks only that there is some.
  EXPECT_EQ(unreachable.error().rfind("Could not download release package: ", 0), 0u);
  EXPECT_NE(unreachable.error(), "Could not download release package: ");
  EXPECT_FALSE(fs::exists(destination));
  ::close(probe);

  auto no_directory = download_to_file(server_.url("/package.zip"), dir_ / "absent/x.zip");
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error(), "Could not create package download: No such file or directory");
}

TEST_F(DownloadTest, ACutTransferKeepsItsPartialFile) {
  const fs::path destination = dir_ / "package.zip.download-4";
  auto cut = download_to_file(server_.url("/cut.zip"), destination);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("Could not save release package: ", 0), 0u) << cut.error();
  ASSERT_TRUE(fs::exists(destination));
  const std::string partial = read_file(destination);
  EXPECT_EQ(partial.size(), 100000u);
  EXPECT_TRUE(partial == body_.substr(0, partial.size()));
}

TEST_F(DownloadTest, ASizeLimitStopsTheTransferOneBytePastIt) {
  const fs::path destination = dir_ / "package.zip.download-5";
  const struct {
    uint64_t limit;
    // The size is the smaller of limit + 1 and the body: 1000 gives 1001, 299999 gives the whole
    // 300000, and 300000 also gives 300000. The call succeeds either way, so a file longer than
    // its limit is the sign that the body was too big.
    size_t expected_size;
  } cases[] = {{0, 1}, {1000, 1001}, {299999, 300000}, {300000, 300000}, {1000000, 300000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto saved = download_to_file(server_.url("/package.zip"), destination, c.limit);
    ASSERT_TRUE(saved) << saved.error();
    const std::string content = read_file(destination);
    EXPECT_EQ(content.size(), c.expected_size);
    EXPECT_TRUE(content == body_.substr(0, c.expected_size));
  }
}

}  // namespace
}  // namespace brackwen::package
