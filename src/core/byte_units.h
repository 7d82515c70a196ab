#pragma once

#include <cstdint>
#include <string>

namespace brackwen {

// A byte count in decimal units for people: "850 B", "850 kB", "3.2 MB", "412 MB", "1.6 GB".
// One decimal place below 10 of a unit, none above; the unit is the largest that gives at
// least 1.
std::string format_bytes(uint64_t bytes);

}  // namespace brackwen
