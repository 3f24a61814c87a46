// UTF-8 encoding and validation shared by the text readers and writers (Hjson, UTF-16 decoding,
// quoted flag values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wayfold::platform {

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF) to `out`.
void AppendUTF8(std::uint32_t cp, std::string* out);

// Length of the valid UTF-8 sequence at the start of the non-empty `s` (1 for an ASCII byte), or 0
// when it starts no valid sequence: a stray continuation byte, an overlong form, a surrogate, a
// code point above U+10FFFF or a sequence cut short.
std::size_t UTF8SequenceLength(std::string_view s);

}  // namespace wayfold::platform
