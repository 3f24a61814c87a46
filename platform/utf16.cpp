#include "platform/utf16.h"

#include <cstdint>

#include "platform/utf8.h"

namespace wayfold::platform {

bool HasUTF16ByteOrderMark(std::string_view b) {
  if (b.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
  return (b0 == 0xff && b1 == 0xfe) || (b0 == 0xfe && b1 == 0xff);
}

Error DecodeUTF16WithBOM(std::string_view bytes, std::string* out) {
  out->clear();
  if (!HasUTF16ByteOrderMark(bytes)) return Error::New("utf16: missing byte-order mark");
  if (bytes.size() % 2 != 0) return Error::New("utf16: odd number of bytes");
  const bool little = static_cast<unsigned char>(bytes[0]) == 0xff;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return little ? (a | (b << 8)) : ((a << 8) | b);
  };
  out->reserve(bytes.size());
  for (std::size_t i = 1; i < units; ++i) {
    const std::uint32_t u = unit(i);
    if (u >= 0xd800 && u < 0xdc00) {
      if (i + 1 < units) {
        const std::uint32_t v = unit(i + 1);
        if (v >= 0xdc00 && v < 0xe000) {
          AppendUTF8(0x10000 + ((u - 0xd800) << 10) + (v - 0xdc00), out);
          ++i;
          continue;
        }
      }
      AppendUTF8(0xfffd, out);
    } else if (u >= 0xdc00 && u < 0xe000) {
      AppendUTF8(0xfffd, out);
    } else {
      AppendUTF8(u, out);
    }
  }
  return {};
}

}  // namespace wayfold::platform
