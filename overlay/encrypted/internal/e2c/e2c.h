// Key conversion from Ed25519 (identity keys) to X25519 (box keys).
//
// The public key map is the birational map u = (1 + y) / (1 - y) mod 2^255 - 19, computed with our
// own field arithmetic so that every 32-byte input gives an output: no check is made that y is
// below p or that the key is a curve point (peers compute the same values for any key they are
// given, so refusing some inputs would split the network). Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wayfold::overlay::encrypted::e2c {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kEdPrivSize = 64;

// Ed25519 public key (little-endian y with the x sign bit on top) to X25519 u coordinate.
// Cannot fail; y = 1 (no inverse of 1 - y) gives u = 0.
std::array<uint8_t, kKeySize> Ed25519PublicKeyToCurve25519(const std::array<uint8_t, kKeySize>& ed);

// Ed25519 private key (seed followed by public key) to X25519 scalar: the first 32 bytes of
// SHA-512(seed). Not clamped here; X25519 clamps when it uses the scalar.
// The caller owns the secret it gets back and wipes it when done.
std::array<uint8_t, kKeySize> Ed25519PrivateKeyToCurve25519(
    const std::array<uint8_t, kEdPrivSize>& ed);

}  // namespace wayfold::overlay::encrypted::e2c
