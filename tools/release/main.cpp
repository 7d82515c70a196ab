// The release publisher: packs a game build into a package and keeps the manifest in step.
#include <iostream>
#include <string>
#include <vector>

#include "release/release_cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return brackwen::release::run_release_command(arguments, std::cout, std::cerr);
}
