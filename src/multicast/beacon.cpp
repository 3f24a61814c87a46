/*
 * Packs an advertisement into the beacon's byte layout, reads one back from a datagram, and hashes
 * a public key under a password. The encoder and decoder share fixed offsets, so a change to one
 * must be matched in the other. Decoding checks lengths only: the caller compares the version and
 * the hash, using keyedHash for the expected value.
 */
#include "src/multicast/beacon.h"

#include <sodium.h>

#include <algorithm>

namespace wayfold::multicast {

using platform::Error;

const Error& ErrInvalidBeacon() {
  static const Error e = Error::New("invalid multicast beacon");
  return e;
}

namespace {
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
uint16_t get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}
}  // namespace

std::vector<uint8_t> encodeBeacon(const multicastAdvertisement& m) {
  std::vector<uint8_t> b;
  b.reserve(beaconHeaderSize + m.Hash.size());
  put16(b, m.MajorVersion);
  put16(b, m.MinorVersion);
  b.insert(b.end(), m.PublicKey.begin(), m.PublicKey.end());
  put16(b, m.Port);
  put16(b, static_cast<uint16_t>(m.Hash.size()));
  b.insert(b.end(), m.Hash.begin(), m.Hash.end());
  return b;
}

platform::Result<multicastAdvertisement> decodeBeacon(std::span<const uint8_t> b) {
  if (b.size() < beaconHeaderSize) return {{}, ErrInvalidBeacon()};
  // The size check above has to come first, because get16 reads bytes 38 and 39 without checking
  // bounds.
  const size_t n = get16(b, 38);
  // With n = 64, a datagram of 103 bytes fails here and one of 104 passes.
  if (b.size() < beaconHeaderSize + n) return {{}, ErrInvalidBeacon()};
  multicastAdvertisement m;
  m.MajorVersion = get16(b, 0);
  m.MinorVersion = get16(b, 2);
  std::copy_n(b.begin() + 4, m.PublicKey.size(), m.PublicKey.begin());
  m.Port = get16(b, 36);
  m.Hash.assign(b.begin() + beaconHeaderSize, b.begin() + beaconHeaderSize + n);
  return {std::move(m), {}};
}

std::optional<beaconHash> keyedHash(const edPub& key, std::string_view password) {
  if (password.size() > beaconPasswordMax) return std::nullopt;
  beaconHash h{};
  crypto_generichash_state st;
  if (crypto_generichash_init(&st, reinterpret_cast<const unsigned char*>(password.data()),
                              password.size(), h.size()) != 0) {
    return std::nullopt;
  }
  crypto_generichash_update(&st, key.data(), key.size());
  crypto_generichash_final(&st, h.data(), h.size());
  // The state was derived from the password, so it is wiped before the stack frame is released.
  sodium_memzero(&st, sizeof st);
  return h;
}

}  // namespace wayfold::multicast
