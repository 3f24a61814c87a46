/*
 * Builds and parses the messages that set up a session and the clear header in front of its
 * traffic. Encoding an init or ack signs the contents together with a fresh ephemeral key, then
 * seals signature and contents under a secret shared by that key and the receiver's. Decoding runs
 * the same steps backwards and hands out contents only after both the box and the signature have
 * checked out. The traffic functions handle just the type byte and three varints; the sealed bytes
 * behind them are passed on unopened. No state is kept between calls.
 */
#include "overlay/encrypted/session_wire.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "overlay/network/wire.h"
#include "platform/clock.h"

namespace wayfold::overlay::encrypted {
namespace {

void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// Offsets in the plaintext of an init box.
constexpr size_t kSigAt = 0;
constexpr size_t kCurrentAt = kSigAt + edSigSize;
constexpr size_t kNextAt = kCurrentAt + boxPubSize;
constexpr size_t kKeySeqAt = kNextAt + boxPubSize;
constexpr size_t kSeqAt = kKeySeqAt + 8;
static_assert(kSeqAt + 8 == sessionInitPlainSize);
// Offsets in the message.
constexpr size_t kEphemeralAt = 1;
constexpr size_t kBoxAt = kEphemeralAt + boxPubSize;

// Writes seven bits per byte, lowest group first, with the top bit set on every byte but the last.
// 300 becomes AC 02: 300 | 0x80 cut to a byte is AC, then 300 >> 7 is 2. Zero still takes one
// byte, and a full 64-bit value takes ten.
size_t putUint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

}  // namespace

sessionInit newSessionInit(const boxPub& current, const boxPub& next, uint64_t keySeq) {
  sessionInit s;
  s.current = current;
  s.next = next;
  s.keySeq = keySeq;
  s.seq = static_cast<uint64_t>(platform::UnixSeconds());
  return s;
}

void encodeSessionInit(std::span<uint8_t, sessionInitSize> out, uint8_t type, const sessionInit& c,
                       const edPriv& ourEd, const edPub& to) {
  // 1. The ephemeral pair, fresh for every message.
  boxPub ephPub;
  boxPriv ephPriv;
  newBoxKeys(ephPub, ephPriv);
  // 2. The receiver's key as an X25519 key.
  const boxPub toBoxPub = toBox(to);
  // 3. Sign ephemeral | current | next | keySeq | seq.
  uint8_t plain[sessionInitPlainSize];
  std::memcpy(plain + kCurrentAt, c.current.data(), boxPubSize);
  std::memcpy(plain + kNextAt, c.next.data(), boxPubSize);
  putU64(plain + kKeySeqAt, c.keySeq);
  putU64(plain + kSeqAt, c.seq);
  uint8_t signedPart[sessionInitSignedSize];
  std::memcpy(signedPart, ephPub.data(), boxPubSize);
  // One copy takes current, next, keySeq and seq, since they lie back to back in plain: 112 - 32 =
  // 80 bytes. Reordering the offsets changes what is signed.
  std::memcpy(signedPart + boxPubSize, plain + kCurrentAt, sessionInitSignedSize - boxPubSize);
  const edSig sig = edSign(signedPart, ourEd);
  std::memcpy(plain + kSigAt, sig.data(), edSigSize);
  // 4. Seal under the ephemeral shared key with nonce 0.
  boxShared shared = getShared(toBoxPub, ephPriv);
  // 5. type | ephemeral | box.
  out[0] = type;
  std::memcpy(out.data() + kEphemeralAt, ephPub.data(), boxPubSize);
  // A constant nonce is acceptable only because the ephemeral pair, and so the shared key, is new
  // for each message.
  const size_t n = boxSeal(out.subspan(kBoxAt), plain, 0, shared);
  if (kBoxAt + n != sessionInitSize) std::abort();  // sizes are fixed at compile time
  sodium_memzero(ephPriv.data(), ephPriv.size());
  sodium_memzero(shared.data(), shared.size());
}

std::optional<sessionInit> decodeSessionInit(std::span<const uint8_t> msg, const boxPriv& ourBox,
                                             const edPub& from) {
  // The exact length keeps every fixed offset below in bounds. The type byte is not examined here,
  // so telling init from ack is up to the caller.
  if (msg.size() != sessionInitSize) return std::nullopt;
  boxPub ephPub;
  std::memcpy(ephPub.data(), msg.data() + kEphemeralAt, boxPubSize);
  boxShared shared = getShared(ephPub, ourBox);
  uint8_t plain[sessionInitPlainSize];
  const bool opened = boxOpen(plain, msg.subspan(kBoxAt), 0, shared);
  sodium_memzero(shared.data(), shared.size());
  if (!opened) return std::nullopt;
  uint8_t signedPart[sessionInitSignedSize];
  // The ephemeral key comes from the message itself, so a signature made for another ephemeral key
  // does not verify.
  std::memcpy(signedPart, ephPub.data(), boxPubSize);
  std::memcpy(signedPart + boxPubSize, plain + kCurrentAt, sessionInitSignedSize - boxPubSize);
  edSig sig;
  std::memcpy(sig.data(), plain + kSigAt, edSigSize);
  if (!edCheck(signedPart, sig, from)) return std::nullopt;
  sessionInit c;
  std::memcpy(c.current.data(), plain + kCurrentAt, boxPubSize);
  std::memcpy(c.next.data(), plain + kNextAt, boxPubSize);
  c.keySeq = getU64(plain + kKeySeqAt);
  c.seq = getU64(plain + kSeqAt);
  return c;
}

size_t putTrafficHeader(uint8_t* out, const trafficHeader& h) {
  size_t n = 0;
  out[n++] = sessionTypeTraffic;
  n += putUint(out + n, h.senderKeySeq);
  n += putUint(out + n, h.receiverKeySeq);
  n += putUint(out + n, h.nonce);
  return n;
}

size_t trafficHeaderSize(const trafficHeader& h) {
  return 1 + network::wireSizeUint(h.senderKeySeq) + network::wireSizeUint(h.receiverKeySeq) +
         network::wireSizeUint(h.nonce);
}

std::optional<trafficHeader> parseTrafficHeader(std::span<const uint8_t> msg,
                                                std::span<const uint8_t>& sealed) {
  // The minimum assumes one-byte varints, so longer ones leave less behind: a 52-byte message with
  // nonce 300 yields 47 sealed bytes.
  if (msg.size() < sessionTrafficOverheadMin || msg[0] != sessionTypeTraffic) return std::nullopt;
  std::span<const uint8_t> rest = msg.subspan(1);
  trafficHeader h;
  if (!network::wireChopUint(h.senderKeySeq, rest) ||
      !network::wireChopUint(h.receiverKeySeq, rest) || !network::wireChopUint(h.nonce, rest)) {
    return std::nullopt;
  }
  // Set only on success, and a view into msg, so it is valid only as long as msg's buffer.
  sealed = rest;
  return h;
}

}  // namespace wayfold::overlay::encrypted
