#pragma once

#include <string>
#include <vector>

namespace brackwen::platform {

// The program's command line as UTF-8 arguments, the program's name first. On Windows `argv`
// arrives in the ANSI code page, which cannot hold every name, so the arguments are read again
// from the wide-character command line; elsewhere they are `argv` as given.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace brackwen::platform
