#include <windows.h>
#include <tlhelp32.h>

#include <system_error>

#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/wide_text.h"
#include "platform/windows_command_line.h"

namespace brackwen::platform {
namespace {

// CreateProcessW may write into the command line, so it gets a buffer of its own.
Status create_process(const wchar_t* program, const std::string& command_line, DWORD flags,
                      const wchar_t* working_directory) {
  std::wstring line = wide_from_utf8(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, flags,
                        nullptr, working_directory, &startup, &process)) {
    return fail(last_windows_error_text());
  }
  // Nobody waits for the process; its handles would only keep its record alive.
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

// Compares paths the way Windows does for names made of ordinary letters: without case.
bool starts_with_folded(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  return ::CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

std::optional<std::wstring> process_image(DWORD process_id) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return std::nullopt;
  wchar_t buffer[32768];
  DWORD length = sizeof buffer / sizeof buffer[0];
  const bool found = ::QueryFullProcessImageNameW(process, 0, buffer, &length) != 0;
  ::CloseHandle(process);
  if (!found) return std::nullopt;
  return std::wstring(buffer, length);
}

}  // namespace

Status start_detached_process(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::optional<std::filesystem::path>& working_directory) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(program, error);
  if (error) return fail(error.message());
  // The program is named in full, so the system never searches for it; the command line only
  // carries its name for the program's own argv[0].
  return create_process(absolute.c_str(), windows_command_line(path_to_utf8(absolute), arguments),
                        DETACHED_PROCESS,
                        working_directory ? working_directory->c_str() : nullptr);
}

Result<std::filesystem::path> system_program_path(std::string_view relative) {
  wchar_t directory[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return fail(last_windows_error_text());
  return std::filesystem::path(std::wstring(directory, length) + L"\\" + wide_from_utf8(relative));
}

Status start_system_program(std::string_view relative, const std::vector<std::string>& arguments) {
  BRACKWEN_TRY_ASSIGN(program, system_program_path(relative));
  return create_process(program.c_str(), windows_command_line(path_to_utf8(program), arguments), 0,
                        nullptr);
}

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

bool process_is_running(long process_id) {
  if (process_id <= 0) return false;
  const HANDLE process =
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process_id));
  // A process we may not open still exists.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

bool process_runs_from(const std::filesystem::path& directory) {
  std::error_code error;
  const auto base = std::filesystem::weakly_canonical(directory, error);
  if (error) return false;
  std::wstring prefix = base.native();
  if (prefix.empty() || prefix.back() != L'\\') prefix += L'\\';

  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (bool more = ::Process32FirstW(snapshot, &entry); more && !found;
       more = ::Process32NextW(snapshot, &entry)) {
    // Processes of other users (or ones that just ended) cannot be opened, and are skipped.
    const auto image = process_image(entry.th32ProcessID);
    found = image && starts_with_folded(*image, prefix);
  }
  ::CloseHandle(snapshot);
  return found;
}

// Windows runs a file by its name's extension, not by a permission bit; a file that is there is
// as executable as it will get.
Status make_executable(const std::filesystem::path& path) {
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail(last_windows_error_text());
  }
  return {};
}

}  // namespace brackwen::platform
