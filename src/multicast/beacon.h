// The multicast beacon (multicastAdvertisement): what a node sends to the link-local group on
// every beaconing interface, and the keyed hash that shows the sender knows the interface's
// password.
//
// Wire form, integers big-endian:
//   0  MajorVersion (2) | 2 MinorVersion (2) | 4 PublicKey (32) | 36 Port (2) |
//   38 hash length N (2) | 40 Hash (N)
// Sent beacons carry version 0.5 and a 64-byte hash: 104 bytes. A received datagram is a beacon
// when it holds at least 40 + N bytes; bytes after the hash are ignored.
//
// All functions are pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/encrypted/crypto.h"
#include "platform/error.h"

namespace wayfold::multicast {

using edPub = overlay::encrypted::edPub;

// ---- Sizes ----
inline constexpr size_t beaconHeaderSize = 40;
inline constexpr size_t beaconHashSize = 64;  // BLAKE2b-512
inline constexpr size_t beaconSize = beaconHeaderSize + beaconHashSize;
inline constexpr size_t beaconPasswordMax = 64;  // the longest BLAKE2b key

// ---- Versions (those of the link handshake) ----
inline constexpr uint16_t beaconVersionMajor = 0;
inline constexpr uint16_t beaconVersionMinor = 5;

using beaconHash = std::array<uint8_t, beaconHashSize>;

struct multicastAdvertisement {
  uint16_t MajorVersion = beaconVersionMajor;
  uint16_t MinorVersion = beaconVersionMinor;
  edPub PublicKey{};
  uint16_t Port = 0;
  std::vector<uint8_t> Hash;
};

const platform::Error& ErrInvalidBeacon();  // "invalid multicast beacon"

std::vector<uint8_t> encodeBeacon(const multicastAdvertisement& m);
platform::Result<multicastAdvertisement> decodeBeacon(std::span<const uint8_t> b);

// BLAKE2b-512 of `key`, keyed with `password` (unkeyed when empty). None when the password is
// longer than a BLAKE2b key may be.
std::optional<beaconHash> keyedHash(const edPub& key, std::string_view password);

}  // namespace wayfold::multicast
