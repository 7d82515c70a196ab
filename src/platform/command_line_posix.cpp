/*
 * Copies argc arguments as given, leaving out argv's closing null pointer.
 */
#include "platform/command_line.h"

namespace brackwen::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace brackwen::platform
