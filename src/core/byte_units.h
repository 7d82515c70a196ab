#pragma once

#include <cstdint>
#include <string>

namespace brackwen {

// A byte count for people, in decimal units: "850 B", "412 kB", "3.2 MB", "1.6 GB"; one decimal
// place under 10 of the unit, none above.
std::string decimal_bytes(uint64_t bytes);

}  // namespace brackwen
