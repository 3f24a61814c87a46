#include "overlay/encrypted/internal/e2c/e2c.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace wayfold::overlay::encrypted::e2c {
namespace {

using Key = std::array<uint8_t, kKeySize>;

Key fromHex(const std::string& hex) {
  Key k{};
  EXPECT_EQ(hex.size(), 64u);
  for (size_t i = 0; i < 32; i++)
    k[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return k;
}

Key small(uint8_t v) {
  Key k{};
  k[0] = v;
  return k;
}

TEST(E2cTest, KnownPoints) {
  struct Case {
    const char* name;
    Key ed;
    Key want;
  } cases[] = {
      // y = 4/5, the Ed25519 base point, maps to the X25519 base point u = 9.
      {"base point", fromHex("5866666666666666666666666666666666666666666666666666666666666666"),
       small(9)},
      {"y = 0", Key{}, small(1)},
      {"y = 1 has no inverse", small(1), Key{}},
      // y = -1 mod p: 1 + y = 0.
      {"y = p - 1", fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       Key{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ed25519PublicKeyToCurve25519(c.ed), c.want) << c.name;
  }
}

TEST(E2cTest, SignBitIgnored) {
  Key base = fromHex("5866666666666666666666666666666666666666666666666666666666666666");
  for (Key k : {base, Key{}, small(1), small(77)}) {
    Key flipped = k;
    flipped[31] ^= 0x80;
    EXPECT_EQ(Ed25519PublicKeyToCurve25519(k), Ed25519PublicKeyToCurve25519(flipped));
  }
}

TEST(E2cTest, NonCanonicalYReducesModP) {
  // y = 2^255 - 1 is p + 18, so it maps like y = 18; y = p maps like y = 0; y = p + 1 like y = 1.
  struct Case {
    Key ed;
    Key same;
  } cases[] = {
      {fromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), small(18)},
      {fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), Key{}},
      {fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), small(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ed25519PublicKeyToCurve25519(c.ed), Ed25519PublicKeyToCurve25519(c.same));
  }
  EXPECT_EQ(Ed25519PublicKeyToCurve25519(cases[2].ed), Key{});
}

TEST(E2cTest, OutputIsCanonical) {
  // Every output is below p: byte 31 never has its top bit set, and random inputs (most of them
  // not curve points, which the library converter would refuse) all convert.
  for (int i = 0; i < 2000; i++) {
    Key k;
    randombytes_buf(k.data(), k.size());
    Key u = Ed25519PublicKeyToCurve25519(k);
    EXPECT_EQ(u[31] & 0x80, 0);
  }
}

TEST(E2cTest, AgreesWithLibsodiumOnValidKeys) {
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 1000; i++) {
    uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    Key ed;
    std::copy(pk, pk + 32, ed.begin());
    Key want;
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(want.data(), pk), 0);
    ASSERT_EQ(Ed25519PublicKeyToCurve25519(ed), want) << "key " << i;

    // The private conversion gives the scalar whose X25519 public key is the converted key.
    std::array<uint8_t, kEdPrivSize> priv;
    std::copy(sk, sk + 64, priv.begin());
    Key scalar = Ed25519PrivateKeyToCurve25519(priv);
    Key pub;
    ASSERT_EQ(crypto_scalarmult_base(pub.data(), scalar.data()), 0);
    ASSERT_EQ(pub, want) << "key " << i;
  }
}

TEST(E2cTest, PrivateConversionIsUnclampedHash) {
  std::array<uint8_t, kEdPrivSize> priv{};
  for (size_t i = 0; i < 64; i++) priv[i] = static_cast<uint8_t>(i);
  uint8_t h[64];
  crypto_hash_sha512(h, priv.data(), 32);
  Key want;
  std::copy(h, h + 32, want.begin());
  EXPECT_EQ(Ed25519PrivateKeyToCurve25519(priv), want);
  // Only the seed matters.
  priv[40] ^= 1;
  EXPECT_EQ(Ed25519PrivateKeyToCurve25519(priv), want);
}

}  // namespace
}  // namespace wayfold::overlay::encrypted::e2c
