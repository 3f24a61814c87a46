/*
 * Converts bytes to lower-case hex text and back. The encoder looks up one digit per nibble; the
 * decoder turns pairs of digits into bytes, and a digit lookup of -1 becomes an error naming the
 * offending byte.
 */
#include "platform/hex.h"

#include <fmt/format.h>

namespace wayfold::platform {

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f)
    return Error::New(fmt::format("invalid byte: U+{:04X} '{}'", c, char(c)));
  return Error::New(fmt::format("invalid byte: U+{:04X}", c));
}
}  // namespace

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return s;
}

Error HexDecode(std::string_view text, std::vector<std::uint8_t>* out) {
  out->clear();
  out->reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = Nibble(text[i]);
    if (hi < 0) return InvalidByte(static_cast<unsigned char>(text[i]));
    const int lo = Nibble(text[i + 1]);
    if (lo < 0) return InvalidByte(static_cast<unsigned char>(text[i + 1]));
    out->push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  // One character is left without a partner. A bad digit is reported ahead of the odd length:
  // "abg" gives the invalid byte 'g', "abc" gives the length error, and both leave 0xab in `out`.
  if (i < text.size()) {
    if (Nibble(text[i]) < 0) return InvalidByte(static_cast<unsigned char>(text[i]));
    return Error::New("odd length hex string");
  }
  return {};
}

}  // namespace wayfold::platform
