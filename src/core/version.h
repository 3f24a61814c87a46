// The link handshake: one signed metadata message from each side of a new link.
//
// Message: "meta", a 2-byte big-endian length of what follows, then fields (tag, length, value; all
// big-endian) and a 64-byte Ed25519 signature over BLAKE2b-512(public key) keyed with the link
// password. Both sides write their message first and then read the peer's, so neither waits.
//
// Everything here runs on the thread that owns the connection and touches no shared state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/encrypted/crypto.h"
#include "platform/clock.h"
#include "platform/conn.h"
#include "platform/error.h"

namespace wayfold::core {

// Protocol version this node sends and requires (minor must match exactly).
inline constexpr uint16_t ProtocolVersionMajor = 0;
inline constexpr uint16_t ProtocolVersionMinor = 5;

// Field tags.
inline constexpr uint16_t metaVersionMajor = 0;
inline constexpr uint16_t metaVersionMinor = 1;
inline constexpr uint16_t metaPublicKey = 2;
inline constexpr uint16_t metaPriority = 3;

// Sizes and limits.
inline constexpr size_t metaHeaderSize = 6;        // "meta" + length
inline constexpr size_t metaSignatureSize = 64;    // Ed25519 signature at the end
inline constexpr size_t metaMaxPasswordSize = 64;  // largest BLAKE2b key
inline constexpr size_t metaMessageSize = 123;     // what this node always sends

// Time allowed for both messages to cross, including a lazy transport handshake.
inline constexpr platform::Duration kHandshakeTimeout = std::chrono::seconds(6);

// Errors of decode (compared by identity).
const platform::Error& ErrHandshakePreamble();  // "invalid handshake preamble"
const platform::Error& ErrHandshakeLength();    // "invalid handshake length"
const platform::Error& ErrInvalidPassword();    // "invalid password supplied"
const platform::Error& ErrHashFailed();         // "failed to generate hash"
const platform::Error& ErrIncorrectPassword();  // "password is incorrect"
// A BLAKE2b key longer than 64 bytes.
const platform::Error& ErrBlake2bKeySize();  // "blake2b: invalid key size"

struct version_metadata {
  uint16_t majorVer = 0;
  uint16_t minorVer = 0;
  std::vector<uint8_t> publicKey;  // 32 bytes, or empty when the message had no key field
  uint8_t priority = 0;

  // The message for these fields, signed with `priv` (whose public half must be publicKey).
  platform::Result<std::vector<uint8_t>> encode(const overlay::encrypted::edPriv& priv,
                                                std::string_view password) const;
  // Reads one message from the stream and fills the record (zeroed first). Stream errors are
  // returned unchanged.
  platform::Error decode(platform::Conn& stream, std::string_view password);
  // The same from bytes in memory; running out of bytes is ErrEOF().
  platform::Error decode(std::span<const uint8_t> message, std::string_view password);
  // Version 0.5 and a 32-byte key.
  bool check() const;
};

struct HandshakeOptions {
  uint8_t priority = 0;                            // the link's priority option
  std::string password;                            // the link's password option (0 to 64 bytes)
  platform::Duration timeout = kHandshakeTimeout;  // shortened only by tests
};

// Runs the handshake on `conn`: write our message, read and verify the peer's, check the version.
// On success returns the peer's metadata (its key is 32 bytes) with the deadline cleared. On a
// decode failure the connection is closed; on any failure nothing is kept.
platform::Result<version_metadata> handshake(platform::Conn& conn,
                                             const overlay::encrypted::edPriv& priv,
                                             const HandshakeOptions& opts);

}  // namespace wayfold::core
