// Node identity: overlay addresses and subnets derived from an Ed25519 public key.
//
// An `Address` (16 bytes, in 0200::/7, first byte 0x02) keeps the count of leading zero-bits of the
// public key and the 112 bits of the inverted key that follow the first one-bit of the key; a
// `Subnet` (8 bytes, first byte 0x03) keeps the first 8 bytes of the address. Both can be turned
// back into a partial key whose unknown bits are all 1, which is what lookups search for. Every
// node must derive the same bits from the same key, so these routines are bit-exact.
//
// All functions are pure, thread-safe, and allocate nothing except the text forms they return.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace wayfold::address {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kPrivateKeySize = 64;
inline constexpr std::size_t kAddressSize = 16;
inline constexpr std::size_t kSubnetSize = 8;
// First byte of every address; a subnet has the same byte with its lowest bit set.
inline constexpr std::uint8_t kPrefix = 0x02;

using PublicKeyBytes = std::array<std::uint8_t, kPublicKeySize>;

// One overlay IPv6 address.
struct Address {
  std::array<std::uint8_t, kAddressSize> bytes{};

  // True when the first byte is the address prefix 0x02.
  bool IsValid() const;
  // The partial key: the key bits this address carries, every other bit set to 1.
  PublicKeyBytes GetKey() const;
  // Compressed IPv6 text, for example "207:dcba:9876:5432:10fe:dcba:9876:5432".
  std::string String() const;

  auto operator<=>(const Address&) const = default;
};

// One routed /64 prefix: the first 8 bytes of an IPv6 network address.
struct Subnet {
  std::array<std::uint8_t, kSubnetSize> bytes{};

  // True when the first byte is the subnet prefix 0x03.
  bool IsValid() const;
  // The partial key: the key bits this subnet carries, every other bit set to 1.
  PublicKeyBytes GetKey() const;
  // Compressed IPv6 text of the network address with "/64", for example "307:dcba:9876:5432::/64".
  std::string String() const;

  auto operator<=>(const Subnet&) const = default;
};

// The address of a public key; none unless the key is exactly 32 bytes long.
std::optional<Address> AddrForKey(std::span<const std::uint8_t> public_key);
// The subnet of a public key; none unless the key is exactly 32 bytes long.
std::optional<Subnet> SubnetForKey(std::span<const std::uint8_t> public_key);
// The partial key of the subnet of a full key: every key sharing a /64 maps to the same value. The
// routing layer uses it as its Bloom-filter key transform. A key of the wrong length yields all
// ones.
PublicKeyBytes SubnetKeyTransform(std::span<const std::uint8_t> public_key);

// Compressed IPv6 text of 16 bytes (lower-case groups without leading zeros, the longest run of two
// or more zero groups written as "::"). Writes at most 39 characters into `out`; returns the count.
std::size_t FormatIPv6(const std::array<std::uint8_t, 16>& ip, char* out);
std::string IPv6String(const std::array<std::uint8_t, 16>& ip);

// The key checks made when a node core is created, in order; each returns the failing text or none.
//   1. "no private key supplied"        (no certificate, or it carries no private key)
//   2. "private key must be ed25519"
//   3. "private key is incorrect length" (not exactly 64 bytes)
// On success `public_key` receives bytes 32-63 of the private key.
struct KeyCheckInput {
  bool has_private_key = false;
  bool is_ed25519 = false;
  std::span<const std::uint8_t> private_key;
};
std::optional<const char*> CheckNodeKey(const KeyCheckInput& in, PublicKeyBytes* public_key);

// Lower-case hex text of a public key (64 digits).
std::string KeyString(std::span<const std::uint8_t> key);

}  // namespace wayfold::address
