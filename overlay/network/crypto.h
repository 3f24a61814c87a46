// Ed25519 signing and verification for the routing layer (plain Ed25519: no context, no pre-hash).
// Pure functions; safe from any thread.
#pragma once

#include <span>

#include "overlay/network/wire.h"

namespace wayfold::overlay::network {

// Signs `msg` with the 64-byte private key (seed then public key).
signature sign(const privateKey& priv, std::span<const uint8_t> msg);
// Whether `sig` is a valid signature of `msg` by `pub`.
bool verify(const publicKey& pub, std::span<const uint8_t> msg, const signature& sig);
// The public key of a private key: its last 32 bytes.
publicKey publicOf(const privateKey& priv);
// A fresh key pair from the secure random source (for tests and tools).
privateKey newPrivateKey();

}  // namespace wayfold::overlay::network
