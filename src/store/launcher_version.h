#pragma once

namespace brackwen::store {

// The running launcher's own version.
inline constexpr const char* LAUNCHER_VERSION = "0.3.1";

}  // namespace brackwen::store
