#pragma once

#include <string_view>

namespace brackwen::shell {

// Name of the script message channel that carries the page's calls to the native side.
inline constexpr std::string_view kBridgeChannel = "brackwenShell";

// The script added to the page before any of its own runs: it defines `window.__SHELL__` with
// `core.invoke(name, args)`, the same operation as `ipc.invoke`, and
// `window.__SHELL_INTERNALS__.invoke`; each returns a promise settled by the native reply.
std::string_view bridge_script();

}  // namespace brackwen::shell
