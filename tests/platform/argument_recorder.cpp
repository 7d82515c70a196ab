// A stand-in game for the process tests: writes its arguments, one per line after its working
// directory, to "arguments.txt" in its working directory, through a temporary name so that a
// reader never sees half a record.
#include <filesystem>
#include <string>

#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/path_text.h"

int main(int argc, char** argv) {
  namespace platform = brackwen::platform;
  const auto directory = platform::current_directory();
  if (!directory) return 1;
  std::string record = platform::path_to_utf8(*directory) + "\n";
  const auto arguments = platform::command_line_arguments(argc, argv);
  for (size_t i = 1; i < arguments.size(); ++i) record += arguments[i] + "\n";
  return platform::replace_file_contents(*directory / "arguments.txt", record) ? 0 : 1;
}
