/*
 * Gets the text of a fixed error code from the platform layer. Windows tells a missing file from a
 * missing directory; POSIX uses ENOENT for both, so there the texts are equal.
 */
#include "support/system_error_texts.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#else
#include <cerrno>

#include "platform/files.h"
#endif

namespace brackwen::testing {

#ifdef _WIN32
std::string missing_file_text() { return platform::windows_error_text(ERROR_FILE_NOT_FOUND); }
std::string missing_directory_text() { return platform::windows_error_text(ERROR_PATH_NOT_FOUND); }
#else
std::string missing_file_text() { return platform::system_error_text(ENOENT); }
std::string missing_directory_text() { return platform::system_error_text(ENOENT); }
#endif

}  // namespace brackwen::testing
