/*
 * Drives the HTTP client over real sockets against a loopback server and checks what a caller can
 * see: text, status, error wording and elapsed time. The fixture's constructor registers the
 * routes and then starts the server, so a test begins with a fresh port and a request count of
 * zero. Tests call fetch_text_document for a whole text, or get_with and a recording receiver to
 * see whether a body was begun and which bytes came through. Handlers run on server threads, so
 * what they record for the test goes through a mutex or the server's atomic counter.
 */
#include "net/http_client.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/loopback_server.h"
#include "support/temp_dir.h"

namespace brackwen::net {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// Remembers what reached it, to prove a failed response was never read.
class RecordingReceiver final : public BodyReceiver {
 public:
  // Zero is no HTTP status, so a begun_status still at 0 proves that this callback did not run.
  Status begin_body(const ResponseHead& head) override {
    begun_status = head.status;
    return {};
  }
  // Appends, because one body may be delivered in several pieces.
  Result<bool> receive(std::string_view bytes) override {
    body.append(bytes);
    return true;
  }
  int begun_status = 0;
  std::string body;
};

// A client that cannot be built is reported as a Transport failure with status 0, so tests handle
// one result type. A test that expects Transport should therefore check the error text as well as
// the kind.
HttpResult<void> get_with(const HttpClientOptions& options, const std::string& url,
                          RecordingReceiver& receiver, BodyTiming timing) {
  auto client = launcher_http_client(options);
  if (!client) return tl::unexpected(HttpFailure{HttpFailureKind::Transport, 0, client.error()});
  return client->get(url, receiver, timing);
}

TEST(IsHttpUrl, OnlyExactLowerCasePrefixes) {
  const struct {
    std::string_view text;
    bool expected;
  } cases[] = {
      {"http://", true},       {"https://", true},          {"http://x/m.json", true},
      {"https://x", true},     {"http:/", false},           {"https:/", false},
      {"HTTP://x", false},     {"Https://x", false},        {" http://x", false},
      {"ftp://x", false},      {"file:///etc/hostname", false}, {"", false},
      {"httpx://x", false},    {"http:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_http_url(c.text), c.expected);
  }
}

// Codes without a standard phrase, such as 299, still give a text that starts with the number.
TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(203), "203 Non-Authoritative Information");
  EXPECT_EQ(status_text(304), "304 Not Modified");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(306), "306 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    // A countdown of redirects: /r/3 answers 301 to /r/2, then 302 to /r/1, then 301 to /r/0,
    // which delivers the text. /r/N thus costs N redirects and N + 1 counted requests.
    server_.routes().Get(R"(/r/(\d+))", [this](const httplib::Request& request,
                                               httplib::Response& response) {
      server_.count_request();
      const int left = std::stoi(request.matches[1]);
      if (left == 0) {
        response.set_content("arrived", "text/plain");
      } else {
        response.set_redirect("/r/" + std::to_string(left - 1), left % 2 ? 301 : 302);
      }
    });
    server_.routes().Get("/status/(\\d+)", [this](const httplib::Request& request,
                                                  httplib::Response& response) {
      server_.count_request();
      response.status = std::stoi(request.matches[1]);
      // HTTP allows no body with 204 or 304. Other statuses get 1 MiB (1 << 20 bytes), so a failed
      // response has plenty of content that could wrongly reach the receiver.
      if (response.status != 204 && response.status != 304) {
        response.set_content(std::string(1 << 20, 'b'), "text/plain");
      }
    });
    server_.routes().Get("/headers", [this](const httplib::Request& request,
                                            httplib::Response& response) {
      // Runs on a server thread while the test reads the same fields from its own, hence the lock
      // on both sides.
      std::lock_guard lock(mutex_);
      seen_headers_ = request.headers;
      seen_method_ = request.method;
      response.set_content("ok", "text/plain");
    });
    // Sets a cookie and sends the client on to /headers, where a client that kept cookies would
    // show it in the recorded request.
    server_.routes().Get("/set-cookie", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Set-Cookie", "session=abc; Path=/");
      response.set_redirect("/headers");
    });
    server_.routes().Get("/invalid-utf8", [](const httplib::Request&, httplib::Response& response) {
      // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
      // \xFF escape. The length 4 counts a, FF, b and C3.
      response.set_content(std::string("a\xFF" "b\xC3", 4), "application/json");
    });
    server_.routes().Get("/size/(\\d+)", [](const httplib::Request& request,
                                            httplib::Response& response) {
      response.set_content(std::string(std::stoul(request.matches[1]), 'a'), "text/plain");
    });
    server_.routes().Get("/to-scheme/(\\w+)", [this](const httplib::Request& request,
                                                     httplib::Response& response) {
      server_.count_request();
      const std::string scheme = request.matches[1];
      // The target names this same server and its counted /r/0 route, except for file, which has
      // no host or port to name.
      response.set_redirect(scheme == "file" ? "file:///etc/hostname"
                                             : scheme + "://127.0.0.1:" +
                                                   std::to_string(server_.port()) + "/r/0");
    });
    server_.routes().Get("/stall-head", [this](const httplib::Request&, httplib::Response& response) {
      // The server library sends the status line after the handler returns, so the client sees no
      // response head while this waits.
      server_.stall();
      response.set_content("late", "text/plain");
    });
    server_.routes().Get("/stall-body", [this](const httplib::Request&, httplib::Response& response) {
      // The library calls this provider repeatedly, with the number of bytes written so far as the
      // offset. The first call sends one byte; the second, at offset 1, stalls and then returns
      // false to abort the body.
      response.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("x", 1);
        server_.stall();
        return false;
      });
    });
    // One byte every 100 ms for 1.5 s: slow, but never silent for long.
    server_.routes().Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        // One byte goes out per call, so offset 15 means fifteen bytes sent. done() ends the
        // chunked body properly, which the client needs to see a complete response.
        if (offset >= 15) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(100ms);
        return sink.write("t", 1);
      });
    });
    // Comes last because handlers must be registered before the server starts.
    server_.start();
  }

  LoopbackServer server_;
  // Guards seen_headers_ and seen_method_.
  std::mutex mutex_;
  httplib::Headers seen_headers_;
  std::string seen_method_;
};

// Pins the limit from both sides: /r/10 needs exactly ten redirects and arrives, /r/11 needs one
// more and fails.
TEST_F(HttpClientTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  auto ten = fetch_text_document(server_.url("/r/10"));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(*ten, "arrived");

  RecordingReceiver receiver;
  auto eleven = get_with({}, server_.url("/r/11"), receiver, BodyTiming::WholeBody);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, HttpFailureKind::Transport);
  EXPECT_NE(eleven.error().text.find("redirect"), std::string::npos) << eleven.error().text;
  // Eleven redirect responses came in, yet none of them was handed to the receiver as a body.
  EXPECT_EQ(receiver.begun_status, 0);
}

TEST_F(HttpClientTest, OnlyTwoHundredsSucceedAndFailedBodiesAreNotRead) {
  const struct {
    int status;
    bool ok;
  } cases[] = {{200, true}, {204, true}, {299, true}, {300, false},
               {304, false}, {404, false}, {500, false}, {599, false}};
  // Failures must carry the status and its standard phrase and leave the receiver untouched. The
  // 299 row shows that success means the whole 2xx range, not just known codes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RecordingReceiver receiver;
    auto got = get_with({}, server_.url("/status/" + std::to_string(c.status)), receiver,
                        BodyTiming::EachRead);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(receiver.begun_status, c.status);
      EXPECT_EQ(receiver.body.size(), c.status == 204 ? 0u : size_t{1} << 20);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, HttpFailureKind::Status);
      EXPECT_EQ(got.error().status, c.status);
      EXPECT_EQ(got.error().text, status_text(c.status));
      EXPECT_EQ(receiver.begun_status, 0);
      EXPECT_EQ(receiver.body, "");
    }
  }
  // The text helper reduces the failure to one string and puts "HTTP " before the status text. A
  // 204 is a success with an empty text, not an error.
  auto failed = fetch_text_document(server_.url("/status/404"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "HTTP 404 Not Found");
  auto empty = fetch_text_document(server_.url("/status/204"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
}

TEST_F(HttpClientTest, SendsOnlyItsOwnHeadersAndNoCookies) {
  // Follows the redirect to /headers, so the headers checked below belong to the second request,
  // made after the cookie was offered.
  ASSERT_TRUE(fetch_text_document(server_.url("/set-cookie")));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(seen_method_, "GET");
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : seen_headers_) {
    // The server library files the peer's addresses among the headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    headers[name] = value;
  }
  const std::map<std::string, std::string> expected = {
      {"Accept", "*/*"},
      {"Host", "127.0.0.1:" + std::to_string(server_.port())},
      {"User-Agent", "BrackwenLauncher/0.1"},
  };
  // Comparing whole maps makes an unexpected extra header, such as Cookie or Accept-Encoding, fail
  // the test just as a missing one does.
  EXPECT_EQ(headers, expected);
}

TEST_F(HttpClientTest, InvalidUtf8BecomesReplacementCharacters) {
  auto text = fetch_text_document(server_.url("/invalid-utf8"));
  ASSERT_TRUE(text) << text.error();
  // FF can never occur in UTF-8, and C3 opens a two-byte sequence that the body's end cuts off.
  // Each becomes U+FFFD, encoded as EF BF BD, so four bytes turn into eight.
  EXPECT_EQ(*text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// The cap is inclusive: 16 * 1024 * 1024 = 16777216 bytes pass, and one byte more fails with an
// error instead of a shortened text.
TEST_F(HttpClientTest, TextBodiesAreCappedAtSixteenMebibytes) {
  auto at_cap = fetch_text_document(server_.url("/size/" + std::to_string(kMaxTextDocumentBytes)));
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->size(), kMaxTextDocumentBytes);
  auto over = fetch_text_document(server_.url("/size/" + std::to_string(kMaxTextDocumentBytes + 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "response body is larger than 16777216 bytes");
}

TEST_F(HttpClientTest, RedirectsToOtherSchemesAreRefused) {
  struct Case {
    const char* scheme;
    const char* refusal;
  };
#ifdef _WIN32
  // Windows' curl is built without these protocols, so it cannot even read such a target.
  const Case cases[] = {{"ftp", "Unsupported URL scheme"}, {"file", "URL using bad/illegal format"},
                        {"gopher", "Unsupported URL scheme"}, {"dict", "Unsupported URL scheme"}};
#else
  // Refused before any attempt to speak the other protocol.
  const char* refused = "not supported or disabled";
  const Case cases[] = {{"ftp", refused}, {"file", refused}, {"gopher", refused}, {"dict", refused}};
#endif
  // The refusal must come from the transfer itself and leave the receiver unbegun, so the redirect
  // response does not count as a result either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    RecordingReceiver receiver;
    auto got = get_with({}, server_.url(std::string("/to-scheme/") + c.scheme), receiver,
                        BodyTiming::WholeBody);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpFailureKind::Transport);
    EXPECT_NE(got.error().text.find(c.refusal), std::string::npos) << got.error().text;
    EXPECT_EQ(receiver.begun_status, 0);
  }
  // The same redirect to http is followed, so the refusal is the scheme's.
  auto followed = fetch_text_document(server_.url("/to-scheme/http"));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(*followed, "arrived");
}

// /r/0 counts its requests, so an unchanged count shows that the URL was turned down before
// reaching the server. The upper-case case matters because URL schemes are case-insensitive by
// standard, yet this client insists on lower case.
TEST_F(HttpClientTest, UrlsOutsideHttpAreNeverRequested) {
  const int before = server_.request_count();
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/r/0";
  for (const std::string& url : {upper, std::string(" ") + server_.url("/r/0"),
                                 "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/r/0"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(fetch_text_document(url));
  }
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(HttpClientTest, StalledHeadFailsAtTheHeadLimit) {
  HttpClientOptions options;
  // The handler stalls for up to 20 seconds, so finishing within the 5 second bound below shows
  // that this limit ended the wait, not the server.
  options.head_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto text = fetch_text_document(server_.url("/stall-head"), options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Timeout was reached: no response head within 300 milliseconds");
  EXPECT_LT(took, 5s);
}

// The same 700 ms is applied in two ways. The trickle's gaps of about 100 ms stay well inside a
// per-read limit, but its total of 1.5 s overruns a limit on the whole body.
TEST_F(HttpClientTest, TextBodyHasOneLimitStreamedReadsEachHaveTheirOwn) {
  HttpClientOptions options;
  options.text_body_limit = 700ms;
  options.read_limit = 700ms;

  // 1.5 s of steady trickle: too long for a text body, fine for a streamed one.
  auto text = fetch_text_document(server_.url("/trickle"), options);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Timeout was reached: response body not complete within 700 milliseconds");

  RecordingReceiver steady;
  auto streamed = get_with(options, server_.url("/trickle"), steady, BodyTiming::EachRead);
  ASSERT_TRUE(streamed) << streamed.error().text;
  EXPECT_EQ(steady.body, std::string(15, 't'));

  // A stream that goes silent fails once one read has waited the whole limit.
  RecordingReceiver stalled;
  const auto started = std::chrono::steady_clock::now();
  auto silent = get_with(options, server_.url("/stall-body"), stalled, BodyTiming::EachRead);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, HttpFailureKind::Transport);
  EXPECT_EQ(silent.error().text, "Timeout was reached: no body data received for 700 milliseconds");
  // The byte received before the silence has already reached the receiver, so a caller must expect
  // partial data when a streamed read fails.
  EXPECT_EQ(stalled.body, "x");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The trickle brings about 10 bytes per second and the stalled head none, both far below 1024. The
// other limits keep their defaults, and the failure must be marked transient.
TEST_F(HttpClientTest, ATransferBelowTheSpeedFloorFailsAsTransient) {
  HttpClientOptions options;
  options.slow_window = 500ms;
  // A trickling body, and a server that never answers: neither may hold the command for the
  // long per-phase limits.
  for (const char* path : {"/trickle", "/stall-head"}) {
    SCOPED_TRACE(path);
    RecordingReceiver receiver;
    const auto started = std::chrono::steady_clock::now();
    auto got = get_with(options, server_.url(path), receiver, BodyTiming::EachRead);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpFailureKind::Transport);
    EXPECT_TRUE(got.error().transient);
    EXPECT_EQ(got.error().text,
              "Timeout was reached: fewer than 1024 bytes per second for 500 milliseconds");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

TEST_F(HttpClientTest, ProxiesComeFromTheLowerCaseVariableForPlainHttp) {
  LoopbackServer proxy;
  // A request to a proxy names the full URL instead of a path, so the pattern accepts whatever
  // arrives.
  proxy.routes().Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("via proxy", "text/plain");
  });
  proxy.start();
  // Both loopback servers set no_proxy to "*" when constructed, which would bypass the proxy under
  // test. This must therefore come after the two of them exist.
  testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  {
    // The inner scope ends this variable's life before HTTP_PROXY is tried, so the second result
    // cannot come from the first setting.
    testing::ScopedEnv http_proxy("http_proxy", proxy.url(""));
    auto text = fetch_text_document(server_.url("/r/0"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "via proxy");
  }
  {
    testing::ScopedEnv http_proxy_upper("HTTP_PROXY", proxy.url(""));
    auto text = fetch_text_document(server_.url("/r/0"));
    ASSERT_TRUE(text) << text.error();
#ifdef _WIN32
    // Windows keeps one variable whatever the case of its name: HTTP_PROXY is http_proxy.
    EXPECT_EQ(*text, "via proxy");
#else
    // A CGI environment fills HTTP_PROXY from a request header, so it never steers http.
    EXPECT_EQ(*text, "arrived");
#endif
  }
}

}  // namespace
}  // namespace brackwen::net
