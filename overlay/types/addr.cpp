#include "overlay/types/addr.h"

namespace wayfold::overlay::types {

std::string Addr::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes_.size() * 2);
  for (uint8_t b : bytes_) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0x0f]);
  }
  return s;
}

}  // namespace wayfold::overlay::types
