#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brackwen::release::testing {

// What a finished program left behind; `status` is its exit status, or -1 when it had to be killed.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with the test's environment plus `environment` (which overrides), and waits at
// most two minutes for it.
ProgramRun run_program(const std::vector<std::string>& arguments,
                       const std::vector<std::pair<std::string, std::string>>& environment = {});

// A small game build: an executable, nested data (one file large enough to compress), an empty
// file, a name outside ASCII and an empty directory. `variant` changes the bytes of data/levels/one.dat, not its size.
void write_game_tree(const std::filesystem::path& root, char variant = 'a');

// The file names write_game_tree makes, in the order a pack lists them.
std::vector<std::string> game_tree_files();

// The manifest file as JSON with its member order.
nlohmann::ordered_json read_manifest(const std::filesystem::path& path);

}  // namespace brackwen::release::testing
