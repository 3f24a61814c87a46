#include "src/address/address.h"

#include "platform/hex.h"

namespace wayfold::address {

namespace {

inline int BitAt(const std::uint8_t* p, std::size_t i) { return (p[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

std::optional<Address> AddrForKey(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kPublicKeySize) return std::nullopt;
  // Walk the bits of the inverted key: count the leading ones, drop the first zero, then pack the
  // bits that follow into whole bytes (a trailing partial byte is dropped).
  Address addr;
  addr.bytes[0] = kPrefix;
  std::uint8_t ones = 0;
  bool done = false;
  std::uint8_t bits = 0;
  int n_bits = 0;
  std::size_t out = 2;
  for (std::size_t i = 0; i < 8 * kPublicKeySize; ++i) {
    const int bit = BitAt(public_key.data(), i) ^ 1;
    if (!done) {
      if (bit) {
        ++ones;  // wraps modulo 256 for the all-zero key
        continue;
      }
      done = true;
      continue;
    }
    bits = static_cast<std::uint8_t>((bits << 1) | bit);
    if (++n_bits == 8) {
      if (out < kAddressSize) addr.bytes[out++] = bits;
      n_bits = 0;
    }
  }
  addr.bytes[1] = ones;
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
  // Rebuild the inverted key: `ones` leading ones, the dropped zero, then the carried bits.
  PublicKeyBytes key{};
  const std::size_t ones = bytes[1];
  for (std::size_t j = 0; j < ones; ++j) key[j / 8] |= static_cast<std::uint8_t>(0x80 >> (j % 8));
  for (std::size_t i = 16; i < 8 * kAddressSize; ++i) {
    const std::size_t j = i + ones - 15;
    if (j / 8 >= kPublicKeySize) break;
    if (BitAt(bytes.data(), i)) key[j / 8] |= static_cast<std::uint8_t>(0x80 >> (j % 8));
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
