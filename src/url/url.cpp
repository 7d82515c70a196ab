/*
 * Turns URL text into a Url and writes a Url back as text. parse_url repairs and strips the input,
 * then a Parser walks it byte by byte; each state fills fields of one Url, collects unfinished
 * text in a shared buffer and picks the next state. A relative reference takes its missing parts
 * from the base, and how many it takes depends on how the reference begins. The Url accessors at
 * the end rebuild text from the stored fields, which are already escaped, so they only join them
 * with their delimiters.
 */
#include "url/url.h"

#include <cstddef>
#include <utility>

#include "core/text.h"
#include "url/host.h"
#include "url/percent_encoding.h"

namespace brackwen::url {
namespace {

// Lies outside 0 to 255, so it cannot be mistaken for a byte of the input, not even a zero byte.
// This is why the character tests take an int.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char ascii_lower(int c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}

// An exact comparison is enough because the Scheme state stores the scheme in lower case.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "file" is special yet has no default port, so it falls through to nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Folds ASCII letters only, whatever the locale. The size check also keeps the index into b in
// range.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "." and ".." also count when the dots are escaped, so "%2e%2E" climbs like "..".
bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }
// Works on segments as the Path state collects them: "%" is not escaped there, so a typed "%2e"
// arrives unchanged.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// Stored paths use the ":" form, because the Path state rewrites "C|" to "C:" in a file URL's
// first segment.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// The letter must be a whole segment: "C|/x" and "C:" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Leading and trailing controls and spaces go, and tabs and line feeds anywhere, so that
// URLs copied with stray whitespace or wrapped across lines still parse.
std::string preprocess(std::string_view raw) {
  size_t begin = 0;
  size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// A URL with a scheme goes from Scheme through the slash states to Authority, Host, Port and
// PathStart, or straight to OpaquePath. A relative reference goes through NoScheme to Relative or
// File. Path, Query and Fragment come last, in that order, and may be skipped.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The URL parser as a state machine over the bytes of the (valid UTF-8) input. Every
// character the machine branches on is ASCII, so working on bytes rather than code
// points changes nothing: the bytes of other characters are only ever copied or escaped.
class Parser {
 public:
  // Keeps only the pointer to the base, so the base must outlive run(). It may be null.
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Steps once per character and once more at the end of input, so that the last state can store
  // what it has buffered. A state that steps back at the end keeps the loop going until a later
  // one accepts the end. The result is moved out, so a Parser serves for one run.
  std::optional<Url> run() {
    for (;;) {
      const int c = at(pointer_);
      if (!step(c)) return std::nullopt;
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  int at(std::ptrdiff_t index) const {
    if (index < 0 || index >= static_cast<std::ptrdiff_t>(input_.size())) return kEof;
    // Without the cast, byte 0xFF could turn into -1 where char is signed and look like kEof.
    return static_cast<unsigned char>(input_[static_cast<size_t>(index)]);
  }

  // The input after the current character.
  std::string_view remaining() const {
    // At the end of input the next index is one past the size, where substr would throw, so an
    // empty view is returned instead.
    const auto next = static_cast<size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }

  // The input from the current character on.
  std::string_view from_pointer() const {
    const auto here = static_cast<size_t>(pointer_ < 0 ? 0 : pointer_);
    return here <= input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }

  // Reads the scheme stored so far, so a state that depends on it must run after url_.scheme is
  // set.
  bool special() const { return is_special_scheme(url_.scheme); }

  // A relative reference without its own authority keeps the base's credentials, host and port.
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  void shorten_path() {
    auto& path = url_.path;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  // One step of the machine; false means the input is not a valid URL.
  bool step(int c) {
    // run() advances after each step, so a state that wants the next state to see the same
    // character steps pointer_ back by one, and a state that has also used the following character
    // steps it forward.
    switch (state_) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --pointer_;
        }
        return true;

      case State::Scheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(c));
        } else if (c == ':') {
          url_.scheme = std::exchange(buffer_, std::string());
          if (url_.scheme == "file") {
            // With an http base, "http:x" is read as a relative reference, while "https:x" has a
            // different scheme and names the host x.
            state_ = State::File;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            state_ = State::PathOrAuthority;
            ++pointer_;
          } else {
            url_.opaque_path = std::string();
            state_ = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: read the whole input again as a relative reference.
          buffer_.clear();
          state_ = State::NoScheme;
          // The increment in run() brings this back to 0.
          pointer_ = -1;
        }
        return true;

      case State::NoScheme:
        // Without a base only absolute URLs parse. A base with an opaque path has no segments to
        // resolve against, so it accepts just a fragment: "#x" works against "mailto:a", and an
        // empty reference fails.
        if (!base_ || (base_->opaque_path && c != '#')) return false;
        if (base_->opaque_path && c == '#') {
          url_.scheme = base_->scheme;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment = std::string();
          state_ = State::Fragment;
        } else if (base_->scheme != "file") {
          state_ = State::Relative;
          --pointer_;
        } else {
          state_ = State::File;
          --pointer_;
        }
        return true;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::Relative;
          --pointer_;
        }
        return true;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        return true;

      case State::Relative:
        // Must come before the special() test below, which reads it.
        url_.scheme = base_->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::RelativeSlash;
        } else {
          // Starts as a copy of the base without its fragment, which is also the result for an
          // empty reference. "?" and "#" then replace only the later parts.
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            // Drops the base's last segment so that the reference takes its place: "c" against
            // "/a/b" gives "/a/c".
            shorten_path();
            state_ = State::Path;
            --pointer_;
          }
        }
        return true;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          // The base's path and query are not copied here, since a reference such as "/x" replaces
          // both.
          copy_authority_from_base();
          state_ = State::Path;
          --pointer_;
        }
        return true;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          --pointer_;
        }
        return true;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --pointer_;
        }
        return true;

      case State::Authority:
        if (c == '@') {
          // Only the last "@" ends the credentials; earlier ones belong to them.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          // The first ":" splits name from password, and the flag outlasts this loop: "a:b@c@h"
          // gives user "a" and password "b%40c". Later colons are escaped, so "u:p:q@h" has the
          // password "p%3Aq".
          for (char byte : buffer_) {
            if (byte == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_percent_encoded(password_token_seen_ ? url_.password : url_.username,
                                   static_cast<unsigned char>(byte), EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          // The buffered text was the host and port, not credentials, so go back and read it
          // again. For "h.com/" the pointer moves back 6 from the slash, and the increment in
          // run() lands on "h".
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address; in "[::1]:80" only the last one starts
        // the port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          auto host = parse_host(buffer_, !special());
          if (!host) return false;
          url_.host = std::move(host);
          buffer_.clear();
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          if (special() && buffer_.empty()) return false;
          auto host = parse_host(buffer_, !special());
          if (!host) return false;
          url_.host = std::move(host);
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            // Leading zeros are allowed however many there are; the value is what counts.
            std::uint32_t port = 0;
            for (char digit : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              // Checking after each digit keeps the sum at 655359 or less, so a long run of digits
              // cannot overflow.
              if (port > 65535) return false;
            }
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::PathStart;
          --pointer_;
        } else {
          return false;
        }
        return true;

      case State::File:
        url_.scheme = "file";
        url_.host = std::string();
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            // A drive letter makes the reference start from the root: "C|/x" drops the base's
            // whole path instead of its last segment.
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path.clear();
            }
            state_ = State::Path;
            --pointer_;
          }
        } else {
          state_ = State::Path;
          --pointer_;
        }
        return true;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state_ = State::Path;
          --pointer_;
        }
        return true;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x" names a drive, not a host; the buffer carries into the path.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host = std::string();
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, !special());
            if (!host) return false;
            if (*host == "localhost") host = std::string();
            url_.host = std::move(host);
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --pointer_;
        }
        return true;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // A dot segment at the very end leaves an empty segment, which keeps the closing slash:
          // "/a/b/.." gives "/a/" and "/a/b/../c" gives "/a/c". A "." followed by a slash adds
          // nothing.
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot_segment(buffer_) && !slash) {
            url_.path.emplace_back();
          } else if (!is_single_dot_segment(buffer_)) {
            // Only the first segment can be a drive. Storing it with ":" is what lets
            // shorten_path() and the FileSlash state recognise it later.
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
          }
        } else {
          // Escaped on the way into the buffer, so finished segments are stored as they are. "|"
          // is not in the Path set, which lets "C|" reach the drive test intact.
          append_percent_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        return true;

      case State::OpaquePath:
        if (c == '?') {
          url_.query = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::Fragment;
        } else if (c != kEof) {
          // Only controls and non-ASCII bytes are escaped here; dots and slashes are ordinary
          // text.
          append_percent_encoded(*url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        return true;

      case State::Query:
        if (c == '#' || c == kEof) {
          // The query waits in the buffer and is escaped in one go at its end; "'" is escaped for
          // special schemes only.
          append_percent_encoded(*url_.query, buffer_,
                                 special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer_.clear();
          if (c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::Fragment:
        // No character ends a fragment, so a further "#" is copied into it.
        if (c != kEof) {
          append_percent_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        }
        return true;
    }
    return false;
  }

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Text of the part being read. States leave it empty for the next one, except that FileHost
  // hands a drive letter on to Path.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // Signed because it drops to -1 when the input is to be read again from its start.
  std::ptrdiff_t pointer_ = 0;
};

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A user name or a password alone is enough for the "@"; with no name, the password still
    // follows its ":".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_text();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this, a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_text() const {
  if (!host) return std::string();
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

// Each segment brings its own slash: no segments give "", one empty segment gives "/", and "a"
// with an empty segment gives "/a/".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out += "/";
    out += segment;
  }
  return out;
}

// An empty query gives "" here, while href() still writes its "?"; hash() treats an empty fragment
// the same way.
std::string Url::search() const {
  return (query && !query->empty()) ? "?" + *query : std::string();
}

std::string Url::hash() const {
  return (fragment && !fragment->empty()) ? "#" + *fragment : std::string();
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  // Repair comes before stripping. Otherwise, removing the line feed from the bytes C3 0A A9 would
  // join two ill-formed pieces into a valid character.
  std::string text = is_valid_utf8(input) ? preprocess(input) : preprocess(to_valid_utf8(input));
  return Parser(std::move(text), base).run();
}

std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference) {
  // Parsed without a base of its own, so a relative `base` gives nullopt. It stays alive in this
  // function while the second parse points to it.
  const auto base_url = parse_url(base);
  if (!base_url) return std::nullopt;
  const auto resolved = parse_url(reference, &*base_url);
  if (!resolved) return std::nullopt;
  return resolved->href();
}

}  // namespace brackwen::url
