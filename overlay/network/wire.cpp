/*
 * Implements the byte-level encoding shared by the routing layer's messages. Append functions add
 * to the end of a vector, while chop functions read from the front of a view and move it forward
 * on success. Paths are built on varints, with a zero as terminator. Failed reads leave the
 * caller's output and view as they were, so a decoder can simply return false.
 */
#include "overlay/network/wire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/hex.h"

namespace wayfold::overlay::network {

bool less(const publicKey& a, const publicKey& b) {
  // memcmp compares bytes as unsigned values, so 0x80 sorts after 0x7f.
  return std::memcmp(a.data(), b.data(), publicKeySize) < 0;
}

bool equal(const publicKey& a, const publicKey& b) { return a == b; }

std::string keyHex(std::span<const uint8_t> key) { return platform::HexEncode(key); }

void neverHappens() {
  std::fputs("panic: this should never happen\n", stderr);
  std::fflush(stderr);
  std::abort();
}

size_t wireSizeUint(uint64_t v) {
  // Starts at 1 because zero still takes one byte.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void wireAppendUint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    // For 300 this writes AC (low seven bits 2C plus the high bit), and the remaining 2 becomes
    // the last byte.
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

bool wireChopUint(uint64_t& v, std::span<const uint8_t>& data) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i == wireMaxUintSize) return false;  // an eleventh byte would be needed
    uint8_t b = data[i];
    if (b < 0x80) {
      // The tenth byte is shifted by 63, so just its lowest bit fits.
      if (i == wireMaxUintSize - 1 && b > 1) return false;  // overflows 64 bits
      v = x | (uint64_t(b) << shift);
      data = data.subspan(i + 1);
      return true;
    }
    x |= uint64_t(b & 0x7f) << shift;
    shift += 7;
  }
  return false;  // ended before a byte without the high bit
}

bool wireChopSlice(std::span<uint8_t> dst, std::span<const uint8_t>& data) {
  if (data.size() < dst.size()) return false;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!dst.empty()) std::memcpy(dst.data(), data.data(), dst.size());
  data = data.subspan(dst.size());
  return true;
}

size_t wireSizePath(std::span<const peerPort> path) {
  size_t n = 1;
  for (peerPort p : path) n += wireSizeUint(p);
  return n;
}

void wireAppendPath(std::vector<uint8_t>& out, std::span<const peerPort> path) {
  // A port of 0 would be written as 00 and read back as the end of the path.
  for (peerPort p : path) wireAppendUint(out, p);
  out.push_back(0);
}

std::optional<size_t> wireDecodePath(peerPath& path, std::span<const uint8_t> data) {
  peerPath tmp;
  std::span<const uint8_t> rest = data;
  for (;;) {
    uint64_t port;
    if (!wireChopUint(port, rest)) return std::nullopt;
    if (port == 0) break;
    tmp.push_back(port);
  }
  path = std::move(tmp);
  return data.size() - rest.size();
}

bool wireChopPath(peerPath& path, std::span<const uint8_t>& data) {
  // Scan first so that a failure leaves `path` untouched without a temporary allocation.
  std::span<const uint8_t> rest = data;
  size_t count = 0;
  for (;;) {
    uint64_t port;
    if (!wireChopUint(port, rest)) return false;
    if (port == 0) break;
    ++count;
  }
  path.reserve(path.size() + count);
  for (;;) {
    uint64_t port = 0;
    // The result needs no check: the scan above has already parsed these same bytes.
    wireChopUint(port, data);
    if (port == 0) break;
    path.push_back(port);
  }
  return true;
}

void wireEncode(std::vector<uint8_t>& out, wirePacketType type, const wireEncodeable& body) {
  out.push_back(type);
  // Taken after the type byte, so the check covers the body alone.
  size_t before = out.size();
  body.encode(out);
  wireCheckEncoded(before, out, body.size());
}

}  // namespace wayfold::overlay::network
