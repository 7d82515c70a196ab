#pragma once

#include <string>
#include <string_view>

namespace brackwen::zip {

// The bytes read as code page 437, the legacy encoding of ZIP entry names, as UTF-8.
// Bytes below 0x80 stay ASCII (so "/" and "\" keep their meaning as separators);
// every byte from 0x80 up maps through the full table. Never fails.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace brackwen::zip
