#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::url {

// A parsed URL, held in normalised form: scheme lower-case, host serialised, components
// escaped, dot segments resolved. The text accessors give what a browser's URL object
// reports for the same URL.
struct Url {
  std::string scheme;  // without the ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised (IPv6 in brackets); nullopt when there is none
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::vector<std::string> path;      // segments; unused when opaque_path is set
  std::optional<std::string> opaque_path;  // the whole path of URLs such as "mailto:x"
  std::optional<std::string> query;        // without the "?"
  std::optional<std::string> fragment;     // without the "#"

  // True for the schemes with hierarchical hosts: ftp, file, http, https, ws, wss.
  bool is_special() const;

  // The whole URL as text.
  std::string href() const;
  // scheme + ":"
  std::string protocol() const;
  // Host and, when present, ":" + port; empty without a host.
  std::string host_text() const;
  // The host alone; empty without a host.
  std::string hostname() const;
  // The port in decimal; empty when absent or the default.
  std::string port_text() const;
  // The path as text ("/a/b", or the opaque path).
  std::string pathname() const;
  // "?" + query, or empty when the query is absent or empty.
  std::string search() const;
  // "#" + fragment, or empty when the fragment is absent or empty.
  std::string hash() const;
};

// Parses `input` as a URL, relative to `base` when one is given (`base` must itself be the
// result of a successful parse). Returns nullopt when the text is not a valid URL. Input
// that is not valid UTF-8 is read with each ill-formed sequence replaced by U+FFFD.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Resolves `reference` against `base` (parsed on its own as an absolute URL) and returns
// the resulting URL as text; nullopt when either does not parse.
std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

}  // namespace brackwen::url
