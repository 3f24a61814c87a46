/*
 * Turns the routing messages into bytes and back, and checks the signatures they carry. For each
 * message size, encode and decode must list the same fields in the same order, so a new field has
 * to go into all three. The decoders parse into a temporary and assign it only when everything
 * fits, so a failed decode leaves the message as it was. Signatures cover separately built byte
 * strings, from routerSigBytes and bytesForSig, and decoding does not verify them: callers use
 * check for that.
 */
#include "overlay/network/messages.h"

#include "overlay/network/crypto.h"

namespace wayfold::overlay::network {

namespace {
void appendKey(std::vector<uint8_t>& out, std::span<const uint8_t> k) {
  out.insert(out.end(), k.begin(), k.end());
}
}  // namespace

// The byte string that both node and parent sign. The order of fields is part of the signature:
// swapping node and parent or moving a number makes existing signatures fail. The keys have a
// fixed size and so need no length in front.
std::vector<uint8_t> routerSigBytes(const publicKey& node, const publicKey& parent, uint64_t seq,
                                    uint64_t nonce, uint64_t port) {
  std::vector<uint8_t> b;
  b.reserve(2 * publicKeySize + 3 * wireMaxUintSize);
  appendKey(b, node);
  appendKey(b, parent);
  wireAppendUint(b, seq);
  wireAppendUint(b, nonce);
  wireAppendUint(b, port);
  return b;
}

// ---- routerSigReq ----
size_t routerSigReq::size() const { return wireSizeUint(seq) + wireSizeUint(nonce); }

void routerSigReq::encode(std::vector<uint8_t>& out) const {
  // `out` may already hold other data, as when pathNotify appends its info, so the start is noted
  // to tell this message's bytes from the earlier ones.
  size_t before = out.size();
  wireAppendUint(out, seq);
  wireAppendUint(out, nonce);
  wireCheckEncoded(before, out, size());
}

bool routerSigReq::decode(std::span<const uint8_t> data) {
  routerSigReq tmp;
  // Each chop takes its field off the front of `data`, a local copy of the span, so the caller's
  // view does not move. Bytes left over at the end make the message invalid.
  if (!wireChopUint(tmp.seq, data) || !wireChopUint(tmp.nonce, data) || !data.empty()) {
    return false;
  }
  *this = tmp;
  return true;
}

// ---- routerSigRes ----
size_t routerSigRes::size() const {
  return wireSizeUint(seq) + wireSizeUint(nonce) + wireSizeUint(port) + signatureSize;
}

void routerSigRes::encode(std::vector<uint8_t>& out) const {
  size_t before = out.size();
  wireAppendUint(out, seq);
  wireAppendUint(out, nonce);
  wireAppendUint(out, port);
  appendKey(out, psig);
  wireCheckEncoded(before, out, size());
}

bool routerSigRes::decode(std::span<const uint8_t> data) {
  routerSigRes tmp;
  if (!wireChopUint(tmp.seq, data) || !wireChopUint(tmp.nonce, data) ||
      !wireChopUint(tmp.port, data) || !wireChopSlice(tmp.psig, data) || !data.empty()) {
    return false;
  }
  *this = tmp;
  return true;
}

// The message does not carry the two keys, so the caller supplies them. A response made for
// another node or by another parent fails, because both keys are in the signed bytes.
bool routerSigRes::check(const publicKey& self, const publicKey& parent) const {
  return verify(parent, routerSigBytes(self, parent, seq, nonce, port), psig);
}

// ---- routerAnnounce ----
size_t routerAnnounce::size() const {
  return 2 * publicKeySize + wireSizeUint(seq) + wireSizeUint(nonce) + wireSizeUint(port) +
         2 * signatureSize;
}

void routerAnnounce::encode(std::vector<uint8_t>& out) const {
  size_t before = out.size();
  appendKey(out, key);
  appendKey(out, parent);
  wireAppendUint(out, seq);
  wireAppendUint(out, nonce);
  wireAppendUint(out, port);
  appendKey(out, psig);
  appendKey(out, sig);
  wireCheckEncoded(before, out, size());
}

bool routerAnnounce::decode(std::span<const uint8_t> data) {
  routerAnnounce tmp;
  if (!wireChopSlice(tmp.key, data) || !wireChopSlice(tmp.parent, data) ||
      !wireChopUint(tmp.seq, data) || !wireChopUint(tmp.nonce, data) ||
      !wireChopUint(tmp.port, data) || !wireChopSlice(tmp.psig, data) ||
      !wireChopSlice(tmp.sig, data) || !data.empty()) {
    return false;
  }
  *this = tmp;
  return true;
}

bool routerAnnounce::check() const {
  // Port 0 is accepted only from a node that is its own parent, that is, a root. Testing this
  // first also saves two signature checks.
  if (port == 0 && !equal(key, parent)) return false;
  std::vector<uint8_t> bs = routerSigBytes(key, parent, seq, nonce, port);
  // Both signatures cover the same bytes, one by the node and one by its parent. For a root the
  // two keys are equal, so both are verified with the same key.
  return verify(key, bs, sig) && verify(parent, bs, psig);
}

// ---- pathLookup ----
size_t pathLookup::size() const { return 2 * publicKeySize + wireSizePath(from); }

void pathLookup::encode(std::vector<uint8_t>& out) const {
  size_t before = out.size();
  appendKey(out, source);
  appendKey(out, dest);
  wireAppendPath(out, from);
  wireCheckEncoded(before, out, size());
}

bool pathLookup::decode(std::span<const uint8_t> data) {
  pathLookup tmp;
  if (!wireChopSlice(tmp.source, data) || !wireChopSlice(tmp.dest, data) ||
      !wireChopPath(tmp.from, data) || !data.empty()) {
    return false;
  }
  *this = std::move(tmp);
  return true;
}

// ---- pathNotifyInfo ----
std::vector<uint8_t> pathNotifyInfo::bytesForSig() const {
  std::vector<uint8_t> b;
  b.reserve(wireSizeUint(seq) + wireSizePath(path));
  wireAppendUint(b, seq);
  wireAppendPath(b, path);
  return b;
}

size_t pathNotifyInfo::size() const {
  return wireSizeUint(seq) + wireSizePath(path) + signatureSize;
}

void pathNotifyInfo::encode(std::vector<uint8_t>& out) const {
  size_t before = out.size();
  wireAppendUint(out, seq);
  wireAppendPath(out, path);
  appendKey(out, sig);
  wireCheckEncoded(before, out, size());
}

// Unlike decode, this takes its bytes off the caller's span and allows more to follow. It works on
// `rest` and moves `data` only on success, so after a failure the caller's span is unchanged.
bool pathNotifyInfo::chop(std::span<const uint8_t>& data) {
  pathNotifyInfo tmp;
  std::span<const uint8_t> rest = data;
  if (!wireChopUint(tmp.seq, rest) || !wireChopPath(tmp.path, rest) ||
      !wireChopSlice(tmp.sig, rest)) {
    return false;
  }
  *this = std::move(tmp);
  data = rest;
  return true;
}

// ---- pathNotify ----
size_t pathNotify::size() const {
  return wireSizePath(path) + wireSizeUint(watermark) + 2 * publicKeySize + info.size();
}

void pathNotify::encode(std::vector<uint8_t>& out) const {
  size_t before = out.size();
  wireAppendPath(out, path);
  wireAppendUint(out, watermark);
  appendKey(out, source);
  appendKey(out, dest);
  info.encode(out);
  wireCheckEncoded(before, out, size());
}

bool pathNotify::decode(std::span<const uint8_t> data) {
  pathNotify tmp;
  // info.chop comes last and leaves any bytes after the info in `data`, where the empty test then
  // rejects them.
  if (!wireChopPath(tmp.path, data) || !wireChopUint(tmp.watermark, data) ||
      !wireChopSlice(tmp.source, data) || !wireChopSlice(tmp.dest, data) || !tmp.info.chop(data) ||
      !data.empty()) {
    return false;
  }
  *this = std::move(tmp);
  return true;
}

// The source signs only the seq and path inside `info`. The outer path, the watermark and dest are
// not in the signed bytes, so they can change without a new signature.
bool pathNotify::check() const { return verify(source, info.bytesForSig(), info.sig); }

// ---- pathBroken ----
size_t pathBroken::size() const {
  return wireSizePath(path) + wireSizeUint(watermark) + 2 * publicKeySize;
}

void pathBroken::encode(std::vector<uint8_t>& out) const {
  size_t before = out.size();
  wireAppendPath(out, path);
  wireAppendUint(out, watermark);
  appendKey(out, source);
  appendKey(out, dest);
  wireCheckEncoded(before, out, size());
}

// The fields are laid out like the first four of pathNotify, but here nothing may follow dest.
bool pathBroken::decode(std::span<const uint8_t> data) {
  pathBroken tmp;
  if (!wireChopPath(tmp.path, data) || !wireChopUint(tmp.watermark, data) ||
      !wireChopSlice(tmp.source, data) || !wireChopSlice(tmp.dest, data) || !data.empty()) {
    return false;
  }
  *this = std::move(tmp);
  return true;
}

}  // namespace wayfold::overlay::network
