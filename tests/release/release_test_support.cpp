#include "release/release_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace brackwen::release::testing {

namespace fs = std::filesystem;

ProgramRun run_program(const std::vector<std::string>& arguments,
                       const std::vector<std::pair<std::string, std::string>>& environment) {
  brackwen::testing::TempDir scratch;
  const fs::path out_path = scratch / "out";
  const fs::path err_path = scratch / "err";

  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    bool overridden = false;
    for (const auto& [key, value] : environment) overridden = overridden || key == name;
    if (!overridden) variables.push_back(variable);
  }
  for (const auto& [key, value] : environment) variables.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_storage = arguments;
  std::vector<char*> argv;
  for (auto& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  if (spawned != 0) {
    run.err = "could not start " + arguments[0] + ": " + std::strerror(spawned);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int wait_status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      run.out = brackwen::testing::read_file(out_path);
      run.err = brackwen::testing::read_file(err_path) + "\n(killed after two minutes)";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = brackwen::testing::read_file(out_path);
  run.err = brackwen::testing::read_file(err_path);
  return run;
}

void write_game_tree(const fs::path& root, char variant) {
  using brackwen::testing::write_file;
  write_file(root / "Brackwen", "#!/bin/sh\necho game\n");
  ::chmod((root / "Brackwen").c_str(), 0755);
  std::string level;
  for (int i = 0; i < 40000; ++i) level += "tile " + std::to_string(i % 97) + ";";
  level[1000] = variant;
  write_file(root / "data" / "levels" / "one.dat", level);
  write_file(root / "data" / "empty.txt", "");
  write_file(root / "docs" / "l\xC3\xA9gende.txt", "Wh\xC3\xA1t the lanterns mean.\n");
  fs::create_directories(root / "saves");
}

std::vector<std::string> game_tree_files() {
  return {"Brackwen", "data/empty.txt", "data/levels/one.dat", "docs/l\xC3\xA9gende.txt"};
}

nlohmann::ordered_json read_manifest(const fs::path& path) {
  return nlohmann::ordered_json::parse(brackwen::testing::read_file(path));
}

}  // namespace brackwen::release::testing
