// Box crypto of the encryption layer: key types, fresh box key pairs, precomputed shared keys,
// sealing and opening with a counter nonce, and Ed25519 signatures.
//
// Sealing is NaCl secretbox (XSalsa20 + Poly1305) under a key precomputed with crypto_box_beforenm;
// the nonce is 16 zero bytes followed by a 64-bit counter, big-endian. Seal and open write into
// caller buffers and never allocate. All functions are pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wayfold::overlay::encrypted {

inline constexpr size_t edPubSize = 32;
inline constexpr size_t edPrivSize = 64;
inline constexpr size_t edSigSize = 64;
inline constexpr size_t boxPubSize = 32;
inline constexpr size_t boxPrivSize = 32;
inline constexpr size_t boxSharedSize = 32;
inline constexpr size_t boxNonceSize = 24;
inline constexpr size_t boxOverhead = 16;

using edPub = std::array<uint8_t, edPubSize>;
using edPriv = std::array<uint8_t, edPrivSize>;
using edSig = std::array<uint8_t, edSigSize>;
using boxPub = std::array<uint8_t, boxPubSize>;
using boxPriv = std::array<uint8_t, boxPrivSize>;
using boxShared = std::array<uint8_t, boxSharedSize>;
using boxNonce = std::array<uint8_t, boxNonceSize>;

// Ed25519 private key to X25519 scalar; Ed25519 public key to X25519 public key (never fails).
boxPriv toBox(const edPriv& priv);
boxPub toBox(const edPub& pub);

// A fresh box key pair from the system's secure random source. Aborts with "failed to generate
// keys" if the random source fails.
void newBoxKeys(boxPub& pub, boxPriv& priv);

// The key shared by our private key and the peer's public key (X25519 then HSalsa20).
boxShared getShared(const boxPub& theirPub, const boxPriv& ourPriv);

// 16 zero bytes followed by n, big-endian.
boxNonce nonceForUint64(uint64_t n);

// Seals `msg` under `shared` and nonce n into `out`, which must hold msg.size() + boxOverhead bytes
// (tag first, then ciphertext). `out` may start at `msg` (in place). Returns the bytes written.
size_t boxSeal(std::span<uint8_t> out, std::span<const uint8_t> msg, uint64_t n,
               const boxShared& shared);

// Opens `sealed` into `out`, which must hold sealed.size() - boxOverhead bytes; `out` may start
// at sealed.data() + boxOverhead (in place). Returns false when the input is shorter than the tag
// or the tag does not verify; `out` then holds no plaintext.
bool boxOpen(std::span<uint8_t> out, std::span<const uint8_t> sealed, uint64_t n,
             const boxShared& shared);

// Pure Ed25519 (no context, no pre-hash).
edSig edSign(std::span<const uint8_t> msg, const edPriv& priv);
bool edCheck(std::span<const uint8_t> msg, const edSig& sig, const edPub& pub);

}  // namespace wayfold::overlay::encrypted
