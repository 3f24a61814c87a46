#include "src/address/address.h"

#include "platform/hex.h"

namespace wayfold::address {

std::optional<Address> AddrForKey(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kPublicKeySize) return std::nullopt;
  // Count the leading one-bits of the inverted key (the key's leading zero-bits), drop the first
  // zero-bit of the inverted key, then copy the whole bytes that follow it (at most 14).
  std::uint8_t inv[kPublicKeySize];
  for (std::size_t i = 0; i < kPublicKeySize; ++i)
    inv[i] = static_cast<std::uint8_t>(~public_key[i]);
  std::size_t ones = 0;
  std::size_t i = 0;
  while (i < kPublicKeySize && inv[i] == 0xff) {
    ones += 8;
    ++i;
  }
  if (i < kPublicKeySize) ones += static_cast<std::size_t>(__builtin_clz(~inv[i] & 0xffu) - 24);
  Address addr;
  addr.bytes[0] = kPrefix;
  addr.bytes[1] = static_cast<std::uint8_t>(ones);  // 256 leading ones wrap to 0
  if (ones < 8 * kPublicKeySize) {
    const std::size_t start = ones + 1;
    const std::size_t whole = (8 * kPublicKeySize - start) / 8;
    const std::size_t n = whole < kAddressSize - 2 ? whole : kAddressSize - 2;
    const std::size_t byte = start / 8, shift = start % 8;
    for (std::size_t k = 0; k < n; ++k) {
      unsigned v = static_cast<unsigned>(inv[byte + k]) << shift;
      if (shift != 0) v |= inv[byte + k + 1] >> (8 - shift);
      addr.bytes[2 + k] = static_cast<std::uint8_t>(v);
    }
  }
  return addr;
}

std::optional<Subnet> SubnetForKey(std::span<const std::uint8_t> public_key) {
  const std::optional<Address> addr = AddrForKey(public_key);
  if (!addr) return std::nullopt;
  Subnet snet;
  for (std::size_t i = 0; i < kSubnetSize; ++i) snet.bytes[i] = addr->bytes[i];
  snet.bytes[0] |= 0x01;
  return snet;
}

PublicKeyBytes SubnetKeyTransform(std::span<const std::uint8_t> public_key) {
  const std::optional<Subnet> snet = SubnetForKey(public_key);
  if (!snet) {
    PublicKeyBytes all;
    all.fill(0xff);
    return all;
  }
  return snet->GetKey();
}

bool Address::IsValid() const { return bytes[0] == kPrefix; }

PublicKeyBytes Address::GetKey() const {
  // Rebuild the inverted key: `ones` leading ones, the dropped zero, then the carried bits (those
  // that would fall past the end of the key are dropped). Every bit not rebuilt is then 1.
  PublicKeyBytes key{};
  const std::size_t ones = bytes[1];
  std::size_t j = 0;
  for (; j + 8 <= ones; j += 8) key[j / 8] = 0xff;
  if (j < ones) key[j / 8] = static_cast<std::uint8_t>(0xff00u >> (ones - j));
  const std::size_t start = ones + 1;
  for (std::size_t k = 0; k < kAddressSize - 2; ++k) {
    const std::size_t p = start + 8 * k;
    const std::size_t byte = p / 8, shift = p % 8;
    if (byte >= kPublicKeySize) break;
    const unsigned a = bytes[2 + k];
    key[byte] |= static_cast<std::uint8_t>(a >> shift);
    if (shift != 0 && byte + 1 < kPublicKeySize)
      key[byte + 1] |= static_cast<std::uint8_t>(a << (8 - shift));
  }
  for (auto& b : key) b = static_cast<std::uint8_t>(~b);
  return key;
}

std::string Address::String() const { return IPv6String(bytes); }

bool Subnet::IsValid() const { return bytes[0] == (kPrefix | 0x01); }

PublicKeyBytes Subnet::GetKey() const {
  Address addr;
  for (std::size_t i = 0; i < kSubnetSize; ++i) addr.bytes[i] = bytes[i];
  return addr.GetKey();
}

std::string Subnet::String() const {
  std::array<std::uint8_t, 16> net{};
  for (std::size_t i = 0; i < kSubnetSize; ++i) net[i] = bytes[i];
  char buf[48];
  std::size_t n = FormatIPv6(net, buf);
  buf[n++] = '/';
  buf[n++] = '6';
  buf[n++] = '4';
  return std::string(buf, n);
}

std::size_t FormatIPv6(const std::array<std::uint8_t, 16>& ip, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint16_t groups[8];
  for (int g = 0; g < 8; ++g)
    groups[g] = static_cast<std::uint16_t>((ip[2 * g] << 8) | ip[2 * g + 1]);
  // The longest run of at least two zero groups becomes "::"; the first such run wins a tie.
  int best = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > best_len && end - g >= 2) {
      best = g;
      best_len = end - g;
    }
    g = end;
  }
  std::size_t n = 0;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out[n++] = ':';
      out[n++] = ':';
      g += best_len - 1;
      continue;
    }
    if (g > 0 && g != best + best_len) out[n++] = ':';
    const std::uint16_t v = groups[g];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (v >> shift) & 0xf;
      if (d == 0 && !started && shift != 0) continue;
      started = true;
      out[n++] = kDigits[d];
    }
  }
  return n;
}

std::string IPv6String(const std::array<std::uint8_t, 16>& ip) {
  char buf[40];
  const std::size_t n = FormatIPv6(ip, buf);
  return std::string(buf, n);
}

std::optional<const char*> CheckNodeKey(const KeyCheckInput& in, PublicKeyBytes* public_key) {
  if (!in.has_private_key) return "no private key supplied";
  if (!in.is_ed25519) return "private key must be ed25519";
  if (in.private_key.size() != kPrivateKeySize) return "private key is incorrect length";
  if (public_key) {
    for (std::size_t i = 0; i < kPublicKeySize; ++i) (*public_key)[i] = in.private_key[32 + i];
  }
  return std::nullopt;
}

std::string KeyString(std::span<const std::uint8_t> key) { return platform::HexEncode(key); }

}  // namespace wayfold::address
