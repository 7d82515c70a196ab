#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/path_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace brackwen::testing {
namespace {

// Sets or, with nullopt, removes one variable. Windows' runtime updates the process environment
// (what the launcher reads) together with its own copy (what curl reads).
void set_environment(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const std::wstring wide_name = platform::path_from_utf8(name).native();
  const std::wstring wide_value = value ? platform::path_from_utf8(*value).native() : L"";
  ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
  // The runtime removes a variable set to nothing; the system keeps it, empty.
  if (value && value->empty()) ::SetEnvironmentVariableW(wide_name.c_str(), L"");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

TempDir::TempDir() {
  // A random name that create_directory refuses when taken, as mkdtemp does on POSIX.
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("brackwen-test-" + std::to_string(random() % 1'000'000'000'000ULL));
    if (std::filesystem::create_directory(candidate)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) previous_ = old;
  set_environment(name_, value);
}

ScopedEnv::~ScopedEnv() { set_environment(name_, previous_); }

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 300 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return read_file(path);
}

}  // namespace brackwen::testing
