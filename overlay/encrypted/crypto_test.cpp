/*
 * Checks the box and signature helpers against fixed layouts, round trips and libsodium's own
 * results. The box tests follow one path: make key pairs, derive a shared key from one side's
 * public and the other's private key, then seal and open under a 64-bit nonce. Sealed buffers are
 * boxOverhead bytes longer than their payload. Each test makes its own keys, so none depends on
 * another's state.
 */
#include "overlay/encrypted/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace wayfold::overlay::encrypted {
namespace {

TEST(CryptoTest, NonceLayout) {
  struct Case {
    uint64_t n;
    boxNonce want;
  } cases[3];
  cases[0] = {0, boxNonce{}};
  cases[1] = {1, boxNonce{}};
  cases[1].want[23] = 1;
  cases[2] = {~uint64_t{0}, boxNonce{}};
  // The counter fills the last 8 bytes in big-endian order and the first 16 stay zero, so 1 sets
  // byte 23 alone and the largest value sets bytes 16 to 23.
  for (int i = 16; i < 24; i++) cases[2].want[i] = 0xFF;
  for (const auto& c : cases) EXPECT_EQ(nonceForUint64(c.n), c.want) << c.n;
  boxNonce mixed = nonceForUint64(0x0102030405060708ull);
  EXPECT_EQ(mixed[16], 1);
  EXPECT_EQ(mixed[23], 8);
}

TEST(CryptoTest, SharedKeysAgreeAndSealOpens) {
  boxPub aPub, bPub;
  boxPriv aPriv, bPriv;
  newBoxKeys(aPub, aPriv);
  newBoxKeys(bPub, bPriv);
  const boxShared ab = getShared(bPub, aPriv), ba = getShared(aPub, bPriv);
  EXPECT_EQ(ab, ba);

  for (size_t len : {size_t{0}, size_t{1}, size_t{1280}}) {
    std::vector<uint8_t> msg(len);
    if (len != 0) randombytes_buf(msg.data(), msg.size());
    std::vector<uint8_t> sealed(len + boxOverhead);
    ASSERT_EQ(boxSeal(sealed, msg, 7, ab), len + boxOverhead);
    std::vector<uint8_t> opened(len);
    EXPECT_TRUE(boxOpen(opened, sealed, 7, ba)) << len;
    // Compared before the failing opens below, which get the same output buffer.
    EXPECT_EQ(opened, msg);
    EXPECT_FALSE(boxOpen(opened, sealed, 8, ba)) << "wrong nonce " << len;
    // The middle byte is index 8, inside the 16-byte tag, for lengths 0 and 1, but index 648, in
    // the ciphertext, for 1280, so damage to either part must be caught.
    sealed[sealed.size() / 2] ^= 1;
    EXPECT_FALSE(boxOpen(opened, sealed, 7, ba)) << "tampered " << len;
  }
  // One byte less than a tag, so there is nothing to authenticate.
  uint8_t shortInput[15] = {};
  uint8_t out[1];
  EXPECT_FALSE(boxOpen(std::span<uint8_t>(out, 0), shortInput, 0, ab));
}

TEST(CryptoTest, SealMatchesNaclBox) {
  // Our seal is crypto_box_easy with the nonce layout above, split into precompute and seal.
  boxPub aPub, bPub;
  boxPriv aPriv, bPriv;
  newBoxKeys(aPub, aPriv);
  newBoxKeys(bPub, bPriv);
  std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
  std::vector<uint8_t> ours(msg.size() + boxOverhead), nacl(msg.size() + boxOverhead);
  boxSeal(ours, msg, 0x1122334455667788ull, getShared(bPub, aPriv));
  const boxNonce nonce = nonceForUint64(0x1122334455667788ull);
  ASSERT_EQ(
      crypto_box_easy(nacl.data(), msg.data(), msg.size(), nonce.data(), bPub.data(), aPriv.data()),
      0);
  EXPECT_EQ(ours, nacl);
  // The output still has room for 5 payload bytes, so the result must count bytes written, not the
  // buffer's size.
  EXPECT_EQ(boxSeal(ours, std::span<const uint8_t>(), 0, getShared(bPub, aPriv)), boxOverhead);
}

TEST(CryptoTest, InPlaceSealAndOpen) {
  boxPub pub;
  boxPriv priv;
  newBoxKeys(pub, priv);
  const boxShared k = getShared(pub, priv);
  std::vector<uint8_t> buf(100 + boxOverhead);
  for (size_t i = 0; i < 100; i++) buf[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> orig(buf.begin(), buf.begin() + 100);
  boxSeal(buf, std::span<const uint8_t>(buf.data(), 100), 3, k);
  // The tag comes first, so the plaintext lands exactly over its ciphertext, 16 bytes after where
  // it started.
  ASSERT_TRUE(boxOpen(std::span<uint8_t>(buf.data() + boxOverhead, 100), buf, 3, k));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + boxOverhead, buf.end()), orig);
}

TEST(CryptoTest, LowOrderPeerKeyStillGivesAKey) {
  boxPub zero{};
  boxPub pub;
  boxPriv priv;
  newBoxKeys(pub, priv);
  const boxShared k = getShared(zero, priv);
  uint8_t in[16] = {}, key[32] = {}, want[32];
  // The expected key is HSalsa20 over a zero block, keyed with the all-zero X25519 result that
  // this peer key gives.
  crypto_core_hsalsa20(want, in, key, nullptr);
  EXPECT_EQ(0, std::memcmp(k.data(), want, 32));
}

TEST(CryptoTest, SignAndCheck) {
  edPub pub;
  edPriv priv;
  crypto_sign_keypair(pub.data(), priv.data());
  const uint8_t msg[] = {'h', 'i'};
  edSig sig = edSign(msg, priv);
  EXPECT_TRUE(edCheck(msg, sig, pub));
  sig[0] ^= 1;
  EXPECT_FALSE(edCheck(msg, sig, pub));
  // The converted keys pair up: our X25519 scalar's public key is the converted public key.
  boxPub fromPriv;
  const boxPriv scalar = toBox(priv);
  crypto_scalarmult_base(fromPriv.data(), scalar.data());
  EXPECT_EQ(fromPriv, toBox(pub));
}

}  // namespace
}  // namespace wayfold::overlay::encrypted
