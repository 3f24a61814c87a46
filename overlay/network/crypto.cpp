/*
 * Wraps libsodium's Ed25519 calls in the routing layer's key and signature types.
 */
#include "overlay/network/crypto.h"

#include <sodium.h>

#include <cstring>

namespace wayfold::overlay::network {

namespace {
void initSodium() {
  // The static makes sodium_init run once, even with several threads arriving together. It returns
  // 1 if the library was already set up, so only a negative result is a failure.
  static const int ok = sodium_init();
  if (ok < 0) neverHappens();
}
}  // namespace

signature sign(const privateKey& priv, std::span<const uint8_t> msg) {
  initSodium();
  signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, msg.data(), msg.size(), priv.data());
  return sig;
}

bool verify(const publicKey& pub, std::span<const uint8_t> msg, const signature& sig) {
  initSodium();
  return crypto_sign_ed25519_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

publicKey publicOf(const privateKey& priv) {
  // Only copies bytes, so it needs no initSodium.
  publicKey pub;
  std::memcpy(pub.data(), priv.data() + 32, publicKeySize);
  return pub;
}

privateKey newPrivateKey() {
  initSodium();
  publicKey pub;
  privateKey priv;
  crypto_sign_ed25519_keypair(pub.data(), priv.data());
  return priv;
}

}  // namespace wayfold::overlay::network
