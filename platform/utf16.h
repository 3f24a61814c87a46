// UTF-16 text with a byte-order mark, decoded to UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace wayfold::platform {

// True when `bytes` starts with FF FE (little-endian) or FE FF (big-endian).
bool HasUTF16ByteOrderMark(std::string_view bytes);

// Decodes `bytes`, which start with a UTF-16 byte-order mark, into UTF-8 without the mark. An odd
// number of bytes is an error; an unpaired surrogate becomes U+FFFD.
Error DecodeUTF16WithBOM(std::string_view bytes, std::string* out);

}  // namespace wayfold::platform
