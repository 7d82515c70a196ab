#pragma once

#include <string>
#include <string_view>

namespace brackwen::url {

// The byte classes that a URL component escapes; each set contains the one before it
// (except Fragment and Query, which both extend C0Control).
enum class EncodeSet {
  C0Control,     // controls, DEL and every byte of a non-ASCII code point
  Fragment,      // C0Control plus space " < > `
  Query,         // C0Control plus space " # < >
  SpecialQuery,  // Query plus '
  Path,          // Query plus ? ` { }
  Userinfo,      // Path plus / : ; = @ [ \ ] ^ |
};

// True when `byte` must be written as %XX in a component escaped with `set`.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte` to `out`, as %XX (upper-case hex) when `set` requires it.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);

// Appends every byte of `bytes` to `out`, escaped as `set` requires.
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);

// The bytes with every %XX (two hex digits, either case) replaced by the byte it names;
// a % not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace brackwen::url
