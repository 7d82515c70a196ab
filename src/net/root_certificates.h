#pragma once

#include <optional>
#include <string_view>

namespace brackwen::net {

// The public root certificate authorities the launcher carries in its own program, as PEM, or
// nullopt where it trusts the system's set instead. On Windows the system store is never
// consulted: curl under Wine accepted an untrusted certificate when given no set.
std::optional<std::string_view> built_in_root_certificates();

}  // namespace brackwen::net
