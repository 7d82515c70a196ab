#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace brackwen::release {

// Runs `brackwen-release` with its arguments (the program name left out), writing results to
// `out` and failures to `err`. Gives the exit status: 0 done, 1 failed or problems found,
// 2 usage error.
int run_release_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace brackwen::release
