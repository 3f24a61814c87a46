// Wire formats of the session protocol, carried as routing-layer datagrams between two keys.
//
//   init / ack (193 bytes):  type(1) | ephemeral box pub(32) | box(160) sealed with nonce 0 under
//                            getShared(toBox(receiver ed key), ephemeral priv) of
//                            sig(64) | current(32) | next(32) | keySeq(8 BE) | seq(8 BE)
//                            where sig signs ephemeral pub | current | next | keySeq | seq.
//   traffic (52..len+79):    type(1) | varint senderKeySeq | varint receiverKeySeq | varint nonce |
//                            box sealed under the session key of nextPub(32) | payload
//
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "overlay/encrypted/crypto.h"

namespace wayfold::overlay::encrypted {

// ---- Message types (first byte) ----
inline constexpr uint8_t sessionTypeDummy = 0;  // ignored, never sent
inline constexpr uint8_t sessionTypeInit = 1;
inline constexpr uint8_t sessionTypeAck = 2;
inline constexpr uint8_t sessionTypeTraffic = 3;

// ---- Sizes ----
inline constexpr size_t sessionInitPlainSize = edSigSize + 2 * boxPubSize + 8 + 8;  // 144
inline constexpr size_t sessionInitSignedSize = 3 * boxPubSize + 8 + 8;             // 112
inline constexpr size_t sessionInitSize = 1 + boxPubSize + boxOverhead + sessionInitPlainSize;
inline constexpr size_t sessionAckSize = sessionInitSize;
inline constexpr size_t sessionMaxUintSize = 10;
// Smallest and largest per-message overhead of traffic (type, three varints, tag, next key).
inline constexpr size_t sessionTrafficOverheadMin = 1 + 3 + boxOverhead + boxPubSize;  // 52
inline constexpr size_t sessionTrafficOverhead =
    1 + 3 * sessionMaxUintSize + boxOverhead + boxPubSize;  // 79
inline constexpr size_t sessionTrafficHeaderMax = 1 + 3 * sessionMaxUintSize;
static_assert(sessionInitSize == 193);
static_assert(sessionTrafficOverheadMin == 52 && sessionTrafficOverhead == 79);

// ---- Timeouts ----
// Session idle expiry, buffer expiry and the least time between rotations on received traffic.
inline constexpr std::chrono::seconds sessionTimeout{60};

// The contents of an init or acknowledgement.
struct sessionInit {
  boxPub current{};
  boxPub next{};
  uint64_t keySeq = 0;
  uint64_t seq = 0;  // sender's wall clock, whole seconds since 1970
};
using sessionAck = sessionInit;

// Contents with seq = now.
sessionInit newSessionInit(const boxPub& current, const boxPub& next, uint64_t keySeq);

// Builds a 193-byte init (type 1) or ack (type 2) to `to`, signed with our long-term key, into
// `out` (which must hold sessionInitSize bytes).
void encodeSessionInit(std::span<uint8_t, sessionInitSize> out, uint8_t type,
                       const sessionInit& contents, const edPriv& ourEd, const edPub& to);

// Opens and verifies an init or ack that came from `from`: exact length, box under our X25519
// key, signature by `from`. Returns nothing on any failure.
std::optional<sessionInit> decodeSessionInit(std::span<const uint8_t> msg, const boxPriv& ourBox,
                                             const edPub& from);

// ---- Traffic header ----
struct trafficHeader {
  uint64_t senderKeySeq = 0;    // u: the sender's localKeySeq
  uint64_t receiverKeySeq = 0;  // m: the sender's remoteKeySeq
  uint64_t nonce = 0;           // n: the sender's sendNonce
};

// Writes the type byte and the three varints into `out` (at least sessionTrafficHeaderMax bytes);
// returns the bytes written.
size_t putTrafficHeader(uint8_t* out, const trafficHeader& h);
size_t trafficHeaderSize(const trafficHeader& h);
// Parses the type byte and three varints; on success returns the header and sets `sealed` to the
// rest. Fails on a short message (< 52 bytes), another type, or a malformed varint.
std::optional<trafficHeader> parseTrafficHeader(std::span<const uint8_t> msg,
                                                std::span<const uint8_t>& sealed);

}  // namespace wayfold::overlay::encrypted
