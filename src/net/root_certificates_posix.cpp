#include "net/root_certificates.h"

namespace brackwen::net {

// Linux distributions keep the public set up to date in the system store, which curl reads.
std::optional<std::string_view> built_in_root_certificates() { return std::nullopt; }

}  // namespace brackwen::net
