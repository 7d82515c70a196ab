#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackwen::url {

// Parses the host text of a URL (between the authority's "@" and its port or path) and
// returns the host in serialised form: a lower-case ASCII domain (international names in
// their "xn--" form), a dotted-decimal IPv4 address, or a bracketed, compressed IPv6
// address. With `is_opaque` (schemes other than the well-known ones) the host is kept as
// written apart from escaping. Returns nullopt when the text is not a valid host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace brackwen::url
