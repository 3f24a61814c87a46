// Field arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, just enough for the Montgomery map:
// load, add, subtract, multiply, square, invert (Fermat: a^(p-2), which maps 0 to 0) and a
// canonical store.
#include "overlay/encrypted/internal/e2c/e2c.h"

#include <sodium.h>

#include <cstring>

namespace wayfold::overlay::encrypted::e2c {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

struct fe {
  uint64_t v[5];
};

uint64_t load64(const uint8_t* p) {
  uint64_t r = 0;
  for (int i = 7; i >= 0; i--) r = (r << 8) | p[i];
  return r;
}

// Loads 255 bits (bit 255 must already be clear); the value may be anywhere in [0, 2^255).
fe feFromBytes(const uint8_t in[32]) {
  uint64_t w0 = load64(in), w1 = load64(in + 8), w2 = load64(in + 16), w3 = load64(in + 24);
  fe h;
  h.v[0] = w0 & kMask51;
  h.v[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
  h.v[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
  h.v[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
  h.v[4] = (w3 >> 12) & kMask51;
  return h;
}

// Propagates carries so that every limb is below 2^51 (the top carry folds back times 19).
void feCarry(fe& h) {
  for (int pass = 0; pass < 2; pass++) {
    uint64_t c;
    c = h.v[0] >> 51, h.v[0] &= kMask51, h.v[1] += c;
    c = h.v[1] >> 51, h.v[1] &= kMask51, h.v[2] += c;
    c = h.v[2] >> 51, h.v[2] &= kMask51, h.v[3] += c;
    c = h.v[3] >> 51, h.v[3] &= kMask51, h.v[4] += c;
    c = h.v[4] >> 51, h.v[4] &= kMask51, h.v[0] += 19 * c;
  }
}

// Writes the canonical value in [0, p) as 32 little-endian bytes.
void feToBytes(uint8_t out[32], fe h) {
  feCarry(h);
  // Now h < 2^255; subtract p once if h >= p, i.e. if h + 19 reaches 2^255.
  uint64_t q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  uint64_t c;
  c = h.v[0] >> 51, h.v[0] &= kMask51, h.v[1] += c;
  c = h.v[1] >> 51, h.v[1] &= kMask51, h.v[2] += c;
  c = h.v[2] >> 51, h.v[2] &= kMask51, h.v[3] += c;
  c = h.v[3] >> 51, h.v[3] &= kMask51, h.v[4] += c;
  h.v[4] &= kMask51;  // drops the 2^255 that subtracting p leaves
  uint64_t w[4] = {
      h.v[0] | (h.v[1] << 51),
      (h.v[1] >> 13) | (h.v[2] << 38),
      (h.v[2] >> 26) | (h.v[3] << 25),
      (h.v[3] >> 39) | (h.v[4] << 12),
  };
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 8; j++) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  }
}

fe feOne() { return fe{{1, 0, 0, 0, 0}}; }

fe feAdd(const fe& a, const fe& b) {
  fe r;
  for (int i = 0; i < 5; i++) r.v[i] = a.v[i] + b.v[i];
  feCarry(r);
  return r;
}

// a - b for carried inputs: adds 2p first so no limb goes negative.
fe feSub(const fe& a, const fe& b) {
  fe r;
  r.v[0] = a.v[0] + 0xFFFFFFFFFFFDAull - b.v[0];
  for (int i = 1; i < 5; i++) r.v[i] = a.v[i] + 0xFFFFFFFFFFFFEull - b.v[i];
  feCarry(r);
  return r;
}

fe feMul(const fe& a, const fe& b) {
  const uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  u128 t0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 +
            (u128)a.v[4] * b1;
  u128 t1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 +
            (u128)a.v[4] * b2;
  u128 t2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] +
            (u128)a.v[3] * b4 + (u128)a.v[4] * b3;
  u128 t3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] +
            (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4;
  u128 t4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] +
            (u128)a.v[3] * b.v[1] + (u128)a.v[4] * b.v[0];
  fe r;
  t1 += (uint64_t)(t0 >> 51);
  r.v[0] = (uint64_t)t0 & kMask51;
  t2 += (uint64_t)(t1 >> 51);
  r.v[1] = (uint64_t)t1 & kMask51;
  t3 += (uint64_t)(t2 >> 51);
  r.v[2] = (uint64_t)t2 & kMask51;
  t4 += (uint64_t)(t3 >> 51);
  r.v[3] = (uint64_t)t3 & kMask51;
  uint64_t c = (uint64_t)(t4 >> 51);
  r.v[4] = (uint64_t)t4 & kMask51;
  r.v[0] += 19 * c;
  feCarry(r);
  return r;
}

// a^(p-2) = a^-1 for a != 0, and 0 for a = 0. p - 2 = 2^255 - 21: bits 254..0 set except 4 and 2.
fe feInvert(const fe& a) {
  fe r = feOne();
  for (int i = 254; i >= 0; i--) {
    r = feMul(r, r);
    if (i != 4 && i != 2) r = feMul(r, a);
  }
  return r;
}

}  // namespace

std::array<uint8_t, kKeySize> Ed25519PublicKeyToCurve25519(
    const std::array<uint8_t, kKeySize>& ed) {
  uint8_t yb[32];
  std::memcpy(yb, ed.data(), 32);
  yb[31] &= 0x7F;  // the sign of x is not part of y
  const fe y = feFromBytes(yb);
  const fe one = feOne();
  // (1 - y) has no inverse when y = 1 mod p; feInvert gives 0 there, which is what we want.
  const fe u = feMul(feAdd(one, y), feInvert(feSub(one, y)));
  std::array<uint8_t, kKeySize> out;
  feToBytes(out.data(), u);
  return out;
}

std::array<uint8_t, kKeySize> Ed25519PrivateKeyToCurve25519(
    const std::array<uint8_t, kEdPrivSize>& ed) {
  uint8_t h[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(h, ed.data(), 32);
  std::array<uint8_t, kKeySize> out;
  std::memcpy(out.data(), h, kKeySize);
  sodium_memzero(h, sizeof h);
  return out;
}

}  // namespace wayfold::overlay::encrypted::e2c
