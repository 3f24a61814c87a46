// Hexadecimal text of byte strings: lower-case, two digits per byte, high nibble first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace wayfold::platform {

std::string HexEncode(std::span<const std::uint8_t> bytes);

// Decodes `text` (either letter case). On a bad digit or an odd length, `out` holds the bytes
// decoded before the fault and the error names it: "invalid byte: U+0067 'g'" or
// "odd length hex string".
Error HexDecode(std::string_view text, std::vector<std::uint8_t>* out);

}  // namespace wayfold::platform
