#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

#include "core/job.h"
#include "core/text.h"
#include "net/curl_library.h"
#include "net/root_certificates.h"
#include "platform/path_text.h"
#include "url/url.h"

namespace brackwen::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kSecureProtocols = "https";
// The client's own "Accept: */*", written out so that it stays whatever curl's default becomes.
constexpr const char* kAcceptHeader = "Accept: */*";

// Only called once a client exists, which needs the library loaded.
const CurlLibrary& library() { return *curl_library(); }

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " milliseconds";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// "HTTP/1.1 404 Not Found" -> 404.
std::optional<int> status_line_code(std::string_view line) {
  if (!starts_with_ignoring_case(line, "http/")) return std::nullopt;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  int code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Everything one GET tracks while curl drives it through the callbacks below.
struct Transfer {
  CURL* curl = nullptr;
  BodyReceiver* receiver = nullptr;
  BodyTiming timing = BodyTiming::WholeBody;
  const HttpClientOptions* options = nullptr;

  Clock::time_point started;
  Clock::time_point head_arrived;
  Clock::time_point last_read;
  // The slow-transfer rule counts the bytes of each window of options->slow_window.
  Clock::time_point window_started;
  std::size_t window_bytes = 0;
  // Set for an https request: from then on no redirect may lead to plain http.
  bool secure = false;

  // The head block being received: its status, fields and whether it names a redirect target.
  int block_status = 0;
  bool block_has_location = false;
  std::vector<std::pair<std::string, std::string>> block_fields;

  bool head_done = false;
  int final_status = 0;
  bool stopped_early = false;
  std::optional<HttpFailure> failure;

  // Judges the response whose head has just ended. Answers false when the transfer must stop.
  bool finish_head(int status) {
    head_done = true;
    final_status = status;
    head_arrived = Clock::now();
    last_read = head_arrived;
    ResponseHead head{status, std::move(block_fields)};
    if (status < 200 || status > 299) {
      failure = HttpFailure{HttpFailureKind::Status, status, status_text(status), false,
                            std::move(head)};
      return false;
    }
    if (auto begun = receiver->begin_body(head); !begun) {
      failure = HttpFailure{HttpFailureKind::Receiver, status, std::move(begun).error()};
      return false;
    }
    return true;
  }

  // Checks the time limits; answers false once one has run out.
  bool within_limits() {
    const auto now = Clock::now();
    if (options->deadline && now > *options->deadline) {
      failure = HttpFailure{HttpFailureKind::Transport, 0,
                            "Timeout was reached: the time allowed for this server ran out", true};
      return false;
    }
    if (now - window_started >= options->slow_window) {
      const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_started);
      if (window_bytes * 1000 < options->slow_bytes_per_second * static_cast<std::size_t>(window_ms.count())) {
        failure = HttpFailure{HttpFailureKind::Transport, 0,
                              "Timeout was reached: fewer than " +
                                  std::to_string(options->slow_bytes_per_second) +
                                  " bytes per second for " + limit_text(options->slow_window),
                              true};
        return false;
      }
      window_started = now;
      window_bytes = 0;
    }
    if (!head_done) {
      if (now - started <= options->head_limit) return true;
      failure = HttpFailure{HttpFailureKind::Transport, 0,
                            "Timeout was reached: no response head within " +
                                limit_text(options->head_limit),
                            true};
      return false;
    }
    if (timing == BodyTiming::WholeBody) {
      if (now - head_arrived <= options->text_body_limit) return true;
      failure = HttpFailure{HttpFailureKind::Transport, 0,
                            "Timeout was reached: response body not complete within " +
                                limit_text(options->text_body_limit),
                            true};
      return false;
    }
    if (now - last_read <= options->read_limit) return true;
    failure = HttpFailure{HttpFailureKind::Transport, 0,
                          "Timeout was reached: no body data received for " +
                              limit_text(options->read_limit),
                          true};
    return false;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  transfer.window_bytes += length;
  // Trailers of a chunked body come after the judged head and change nothing.
  if (transfer.head_done) return length;
  const std::string_view line(data, length);
  if (auto code = status_line_code(line)) {
    transfer.block_status = *code;
    transfer.block_has_location = false;
    transfer.block_fields.clear();
    return length;
  }
  if (starts_with_ignoring_case(line, "location:")) {
    const std::string_view target = trim_line(line.substr(9));
    transfer.block_has_location = !target.empty();
    // A relative target keeps the scheme; only an absolute one can leave https. Refused here
    // rather than by curl's protocol list alone, so that the failure says what happened.
    if (transfer.secure && starts_with_ignoring_case(target, "http:")) {
      transfer.failure = HttpFailure{HttpFailureKind::Transport, 0,
                                     "Refused a redirect from https to http"};
      return 0;
    }
  }
  if (!trim_line(line).empty()) {
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      transfer.block_fields.emplace_back(std::string(trim_line(line.substr(0, colon))),
                                         std::string(trim_line(line.substr(colon + 1))));
    }
    return length;
  }
  // The blank line that ends a head. Interim answers and redirects that curl is about to follow
  // are not the response; an unfollowable 3xx reaches the write callback or the end instead.
  const int status = transfer.block_status;
  if (status >= 100 && status <= 199) return length;
  if (status >= 300 && status <= 399 && transfer.block_has_location) return length;
  return transfer.finish_head(status) ? length : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  if (!transfer.head_done) {
    // Body of a redirect that curl did not follow: that answer is the final one.
    long status = 0;
    library().easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (!transfer.finish_head(static_cast<int>(status))) return 0;
  }
  transfer.window_bytes += length;
  if (!transfer.within_limits()) return 0;
  transfer.last_read = Clock::now();
  auto more = transfer.receiver->receive(std::string_view(data, length));
  if (!more) {
    transfer.failure =
        HttpFailure{HttpFailureKind::Receiver, transfer.final_status, std::move(more).error()};
    return 0;
  }
  if (!*more) {
    transfer.stopped_early = true;
    return 0;
  }
  return length;
}

int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(context);
  // A cancelled job must not wait for the server's next bytes, which may never come.
  if (job::cancel_requested()) return 1;
  return transfer.within_limits() ? 0 : 1;
}

// Collects a whole body up to a cap.
class DocumentReceiver final : public BodyReceiver {
 public:
  explicit DocumentReceiver(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  Status begin_body(const ResponseHead&) override { return {}; }
  Result<bool> receive(std::string_view bytes) override {
    if (bytes.size() > max_bytes_ - body_.size()) {
      return fail("response body is larger than " + std::to_string(max_bytes_) + " bytes");
    }
    body_.append(bytes);
    return true;
  }
  std::string take() { return std::move(body_); }

 private:
  std::size_t max_bytes_;
  std::string body_;
};

// Failures where the server or the path to it may recover by itself.
bool is_transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> ResponseHead::field(std::string_view name) const {
  for (const auto& [field_name, value] : fields) {
    if (field_name.size() == name.size() && starts_with_ignoring_case(field_name, name)) {
      return value;
    }
  }
  return std::nullopt;
}

struct LauncherHttpClient::Handle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  HttpClientOptions options;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Handle() {
    if (curl != nullptr) library().easy_cleanup(curl);
    if (headers != nullptr) library().slist_free_all(headers);
  }
};

LauncherHttpClient::LauncherHttpClient(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}
LauncherHttpClient::LauncherHttpClient(LauncherHttpClient&&) noexcept = default;
LauncherHttpClient& LauncherHttpClient::operator=(LauncherHttpClient&&) noexcept = default;
LauncherHttpClient::~LauncherHttpClient() = default;

// The largest receive buffer every curl we build with accepts.
constexpr long kReceiveBufferBytes = 512L * 1024;

Result<LauncherHttpClient> launcher_http_client(const HttpClientOptions& options) {
  const std::string fault = "expected valid launcher HTTP client";
  if (!curl_library()) return fail(fault);
  auto handle = std::make_unique<LauncherHttpClient::Handle>();
  handle->options = options;
  handle->curl = library().easy_init();
  if (handle->curl == nullptr) return fail(fault);
  handle->headers = library().slist_append(nullptr, kAcceptHeader);
  if (handle->headers == nullptr) return fail(fault);

  CURL* curl = handle->curl;
  const std::string user_agent(kLauncherUserAgent);
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(library().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(library().easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error_buffer));
  set(library().easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  set(library().easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(library().easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str()));
  set(library().easy_setopt(curl, CURLOPT_HTTPHEADER, handle->headers));
  // A server must not be able to send the launcher to file:, ftp: or any other scheme.
  set(library().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols));
  set(library().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols));
  set(library().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
  set(library().easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(library().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(library().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!options.ca_file.empty()) {
    // curl takes file names as narrow UTF-8 text; a wide Windows path must never reach it.
    const std::string ca_file = platform::path_to_utf8(options.ca_file);
    set(library().easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str()));
    set(library().easy_setopt(curl, CURLOPT_CAPATH, nullptr));
  } else if (const auto built_in = built_in_root_certificates()) {
    curl_blob blob{const_cast<char*>(built_in->data()), built_in->size(), CURL_BLOB_NOCOPY};
    set(library().easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob));
  }
  // A package arrives in reads of up to this size instead of curl's 16 KB: on a fast link each
  // read, its wait and the write to the download file cost the same system calls whatever
  // their size, and a 1.6 GB package would take a hundred thousand of each.
  set(library().easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
  // Proxy headers of a CONNECT tunnel would otherwise look like the server's answer.
  set(library().easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(library().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(options.connect_limit, options.head_limit).count())));
  // No cookie engine, no Accept-Encoding: nothing is stored between requests and bodies arrive
  // as sent. Proxies come from the usual environment variables, which curl reads by itself.
  if (!ok) return fail(fault);
  return LauncherHttpClient(std::move(handle));
}

HttpResult<void> LauncherHttpClient::get(std::string_view url, BodyReceiver& receiver,
                                         BodyTiming timing,
                                         const std::vector<std::string>& extra_headers) {
  if (!is_http_url(url)) {
    return tl::unexpected(HttpFailure{HttpFailureKind::Transport, 0,
                                      "URL scheme is not http or https"});
  }
  // Requests go out in the URL standard's normalised form, as a browser would send them.
  auto parsed = url::parse_url(url);
  if (!parsed) {
    return tl::unexpected(HttpFailure{HttpFailureKind::Transport, 0, "invalid URL"});
  }
  const std::string href = parsed->href();

  CURL* curl = handle_->curl;
  Transfer transfer;
  transfer.curl = curl;
  transfer.receiver = &receiver;
  transfer.timing = timing;
  transfer.options = &handle_->options;
  transfer.secure = href.rfind("https:", 0) == 0;
  handle_->error_buffer[0] = '\0';
  // The protocol list backs up the check of each redirect's target.
  library().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                        transfer.secure ? kSecureProtocols : kAllowedProtocols);

  // The client's own headers stay in place for the next request; these last for this one.
  curl_slist* headers = handle_->headers;
  std::unique_ptr<curl_slist, decltype(CurlLibrary::slist_free_all)> own_headers(
      nullptr, library().slist_free_all);
  if (!extra_headers.empty()) {
    curl_slist* list = library().slist_append(nullptr, kAcceptHeader);
    for (const auto& header : extra_headers) {
      if (list != nullptr) list = library().slist_append(list, header.c_str());
    }
    if (list == nullptr) {
      return tl::unexpected(HttpFailure{HttpFailureKind::Transport, 0, "out of memory"});
    }
    own_headers.reset(list);
    headers = list;
  }
  library().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  library().easy_setopt(curl, CURLOPT_URL, href.c_str());
  library().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  library().easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  library().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  library().easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  library().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  library().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  library().easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  transfer.started = Clock::now();
  transfer.window_started = transfer.started;
  const CURLcode code = library().easy_perform(curl);
  // The transfer state dies with this call; curl must not keep pointers to it.
  library().easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  library().easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  library().easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  library().easy_setopt(curl, CURLOPT_HTTPHEADER, handle_->headers);

  if (transfer.stopped_early) return {};
  if (transfer.failure) return tl::unexpected(std::move(*transfer.failure));
  if (code != CURLE_OK) {
    std::string text = handle_->error_buffer;
    if (text.empty()) text = library().easy_strerror(code);
    HttpFailure failure{HttpFailureKind::Transport, 0, std::move(text), is_transient(code)};
    failure.cut_short = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR;
    return tl::unexpected(std::move(failure));
  }
  if (!transfer.head_done) {
    // No body and no judged head: an interim or unfollowed redirect answer ended the exchange.
    long status = 0;
    library().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (!transfer.finish_head(static_cast<int>(status))) {
      return tl::unexpected(std::move(*transfer.failure));
    }
  }
  return {};
}

bool is_http_url(std::string_view text) {
  return (text.size() >= 7 && text.substr(0, 7) == "http://") ||
         (text.size() >= 8 && text.substr(0, 8) == "https://");
}

std::string status_text(int code) {
  const char* phrase = nullptr;
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Content Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Content"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: phrase = "<unknown status code>"; break;
  }
  return std::to_string(code) + " " + phrase;
}

Result<std::string> fetch_document_bytes(std::string_view url, const HttpClientOptions& options,
                                         std::size_t max_bytes) {
  if (!is_http_url(url)) return fail("URL scheme is not http or https");
  BRACKWEN_TRY_ASSIGN(client, launcher_http_client(options));
  DocumentReceiver receiver(max_bytes);
  auto got = client.get(url, receiver, BodyTiming::WholeBody);
  if (!got) {
    if (got.error().kind == HttpFailureKind::Status) return fail("HTTP " + got.error().text);
    return fail(std::move(got.error().text));
  }
  return receiver.take();
}

Result<std::string> fetch_text_document(std::string_view url, const HttpClientOptions& options) {
  BRACKWEN_TRY_ASSIGN(bytes, fetch_document_bytes(url, options));
  return to_valid_utf8(bytes);
}

}  // namespace brackwen::net
