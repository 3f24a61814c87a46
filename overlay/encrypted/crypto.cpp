#include "overlay/encrypted/crypto.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/encrypted/internal/e2c/e2c.h"

namespace wayfold::overlay::encrypted {
namespace {

static_assert(boxPubSize == crypto_box_PUBLICKEYBYTES);
static_assert(boxPrivSize == crypto_box_SECRETKEYBYTES);
static_assert(boxSharedSize == crypto_box_BEFORENMBYTES);
static_assert(boxNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(boxOverhead == crypto_secretbox_MACBYTES);
static_assert(edPrivSize == crypto_sign_SECRETKEYBYTES);
static_assert(edSigSize == crypto_sign_BYTES);

[[noreturn]] void failedKeys() {
  std::fputs("failed to generate keys\n", stderr);
  std::abort();
}

// libsodium must be initialised once before its random source is used.
void ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) failedKeys();
}

}  // namespace

boxPriv toBox(const edPriv& priv) { return e2c::Ed25519PrivateKeyToCurve25519(priv); }

boxPub toBox(const edPub& pub) { return e2c::Ed25519PublicKeyToCurve25519(pub); }

void newBoxKeys(boxPub& pub, boxPriv& priv) {
  ensureSodium();
  if (crypto_box_keypair(pub.data(), priv.data()) != 0) failedKeys();
}

boxShared getShared(const boxPub& theirPub, const boxPriv& ourPriv) {
  boxShared s;
  // A low-order peer key gives the all-zero X25519 result, which libsodium refuses without
  // writing a key. Peers that accept it derive HSalsa20 of zero, so we do the same: every 32-byte
  // key a peer may hold gives the key it computes, and a degenerate key protects nothing the peer
  // could not read anyway.
  if (crypto_box_beforenm(s.data(), theirPub.data(), ourPriv.data()) != 0) {
    uint8_t zero[32] = {};
    static const uint8_t kZeroNonce[16] = {};
    crypto_core_hsalsa20(s.data(), kZeroNonce, zero, nullptr);
  }
  return s;
}

boxNonce nonceForUint64(uint64_t n) {
  boxNonce nonce{};
  for (int i = 0; i < 8; i++) nonce[boxNonceSize - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

size_t boxSeal(std::span<uint8_t> out, std::span<const uint8_t> msg, uint64_t n,
               const boxShared& shared) {
  const boxNonce nonce = nonceForUint64(n);
  if (out.size() < msg.size() + boxOverhead) std::abort();  // caller bug, never peer input
  crypto_secretbox_easy(out.data(), msg.data(), msg.size(), nonce.data(), shared.data());
  return msg.size() + boxOverhead;
}

bool boxOpen(std::span<uint8_t> out, std::span<const uint8_t> sealed, uint64_t n,
             const boxShared& shared) {
  if (sealed.size() < boxOverhead) return false;
  if (out.size() < sealed.size() - boxOverhead) std::abort();  // caller bug
  const boxNonce nonce = nonceForUint64(n);
  return crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), nonce.data(),
                                    shared.data()) == 0;
}

edSig edSign(std::span<const uint8_t> msg, const edPriv& priv) {
  edSig sig;
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), priv.data());
  return sig;
}

bool edCheck(std::span<const uint8_t> msg, const edSig& sig, const edPub& pub) {
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

}  // namespace wayfold::overlay::encrypted
