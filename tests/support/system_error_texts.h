#pragma once

#include <string>

// The system's own words, as the platform layer passes them on, for failures the tests provoke.
namespace brackwen::testing {

// A file that is not there (its directory is).
std::string missing_file_text();

// A directory on the way to a file that is not there.
std::string missing_directory_text();

}  // namespace brackwen::testing
