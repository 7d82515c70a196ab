#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace brackwen::net {

// Sent on every request; it names the protocol generation, not the launcher's own version.
inline constexpr std::string_view kLauncherUserAgent = "BrackwenLauncher/0.1";

// Time limits and trust anchors of a client. The launcher itself always takes the defaults;
// only tests shorten the limits or hand in a throwaway certificate authority, so there is no
// setting a user could reach that weakens verification.
struct HttpClientOptions {
  // From sending the request until the final response head has arrived (redirects included).
  std::chrono::milliseconds head_limit = std::chrono::seconds(900);
  // For reading a whole body as text, counted from the arrival of its head.
  std::chrono::milliseconds text_body_limit = std::chrono::seconds(900);
  // For each single read of a streamed body: a slow but steady transfer never runs out.
  std::chrono::milliseconds read_limit = std::chrono::seconds(900);
  // For setting up the connection (TCP and TLS) to each address.
  std::chrono::milliseconds connect_limit = std::chrono::seconds(15);
  // A transfer that receives fewer than `slow_bytes_per_second` on average over `slow_window`,
  // waiting for the head included, fails as transient: a server trickling bytes, or accepting the
  // connection and never answering, cannot hold a command for the long limits above.
  std::size_t slow_bytes_per_second = 1024;
  std::chrono::milliseconds slow_window = std::chrono::seconds(30);
  // When set, the transfer fails once this moment has passed, whatever phase it is in.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When set, replaces the built-in root certificates (the system's, where the launcher has no
  // set of its own).
  std::filesystem::path ca_file;
};

enum class HttpFailureKind {
  Transport,  // no usable response: connection, TLS, time limit, too many redirects, bad scheme,
              // a redirect from https to http
  Status,     // the final response's status is outside 200-299
  Receiver,   // the body receiver refused the transfer
};

// The final response's status and header fields, names as the server wrote them.
struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of that name (compared without regard to case), trimmed.
  std::optional<std::string> field(std::string_view name) const;
};

// Why a GET did not complete.
struct HttpFailure {
  HttpFailure(HttpFailureKind failure_kind, int code, std::string reason, bool may_pass = false,
              ResponseHead response_head = {})
      : kind(failure_kind), status(code), text(std::move(reason)), transient(may_pass),
        head(std::move(response_head)) {}

  HttpFailureKind kind;
  int status = 0;    // the status code, for HttpFailureKind::Status
  std::string text;  // the client's error text, "404 Not Found", or the receiver's message
  // For HttpFailureKind::Transport: the connection was refused, reset or cut, or a time limit
  // ran out, so the same request may well succeed a moment later.
  bool transient = false;
  // For HttpFailureKind::Transport: the connection ended before the whole response had come.
  bool cut_short = false;
  // For HttpFailureKind::Status: the head of the refusing response (Retry-After lives there).
  ResponseHead head;
};

template <class T>
using HttpResult = tl::expected<T, HttpFailure>;

// Takes the body of a successful response as it arrives.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // Called once, when the final response head with a 2xx status has arrived and before any body
  // byte. A failure ends the transfer with HttpFailureKind::Receiver.
  virtual Status begin_body(const ResponseHead& head) = 0;
  // One piece of the body. Answers false to end the transfer early as a success; a failure ends
  // it with HttpFailureKind::Receiver.
  virtual Result<bool> receive(std::string_view bytes) = 0;
};

// Which limit guards the body after its head: the whole of it, or each single read.
enum class BodyTiming { WholeBody, EachRead };

// One configured HTTP client: GET only, redirects followed (at most 10, never from https to
// http), http and https only, TLS peers and host names verified, proxies from the environment, no
// cookies, no compression.
class LauncherHttpClient {
 public:
  LauncherHttpClient(LauncherHttpClient&&) noexcept;
  LauncherHttpClient& operator=(LauncherHttpClient&&) noexcept;
  ~LauncherHttpClient();

  // Sends a GET for `url`, with `extra_headers` ("Name: value" lines) after the client's own.
  // The body of a successful response goes to `receiver`; the body of an unsuccessful one is
  // never read. A URL that fails is_http_url is not requested.
  HttpResult<void> get(std::string_view url, BodyReceiver& receiver, BodyTiming timing,
                       const std::vector<std::string>& extra_headers = {});

 private:
  struct Handle;
  explicit LauncherHttpClient(std::unique_ptr<Handle> handle);
  friend Result<LauncherHttpClient> launcher_http_client(const HttpClientOptions& options);

  std::unique_ptr<Handle> handle_;
};

// A ready client with the launcher's settings. Fails only when the HTTP library itself cannot
// be set up, with "expected valid launcher HTTP client".
Result<LauncherHttpClient> launcher_http_client(const HttpClientOptions& options = {});

// True when `text` begins with exactly "http://" or "https://" (byte-wise, case-sensitive).
bool is_http_url(std::string_view text);

// "404 Not Found"; a code without a standard reason phrase gets "<unknown status code>".
std::string status_text(int code);

// A text body larger than this fails the fetch, so a broken or hostile server cannot exhaust
// memory with an endless document.
inline constexpr std::size_t kMaxTextDocumentBytes = std::size_t{16} << 20;

// GETs `url` with a fresh client and returns its body exactly as received. Fails with a
// description when the URL is refused, the request fails, the status is not 2xx, or the body
// cannot be read in time or exceeds `max_bytes`.
Result<std::string> fetch_document_bytes(std::string_view url, const HttpClientOptions& options = {},
                                         std::size_t max_bytes = kMaxTextDocumentBytes);

// fetch_document_bytes with the body taken as UTF-8 text, ill-formed bytes replaced by U+FFFD.
// Fails like it, with kMaxTextDocumentBytes as the cap.
Result<std::string> fetch_text_document(std::string_view url, const HttpClientOptions& options = {});

}  // namespace brackwen::net
