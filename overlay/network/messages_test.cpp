/*
 * Pins down the byte layout, signature coverage and codecs of the router and pathfinder messages.
 * The signature tests sign with fresh keys, then alter a field, a signature or the key roles and
 * expect the check to fail. The codec test runs a table of type-erased rows through one loop of
 * encoding, decoding, re-encoding and malformed input. Size limits in that table match the zero
 * and maximum varint cases tested at the end.
 */
#include "overlay/network/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "overlay/network/crypto.h"
#include "overlay/network/testnet.h"

namespace wayfold::overlay::network {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::signedAnnounce;

publicKey filled(uint8_t b) {
  publicKey k;
  k.fill(b);
  return k;
}

// The total is 32 + 32 + 1 + 2 + 1 = 68: 300 is 2 * 128 + 44, so its varint is 0xac (44 with the
// continuation bit), then 0x02.
TEST(RouterSigBytesTest, SixtyEightByteExample) {
  Bytes got = routerSigBytes(filled(0x11), filled(0x22), 1, 300, 2);
  Bytes want(32, 0x11);
  want.insert(want.end(), 32, 0x22);
  want.insert(want.end(), {0x01, 0xac, 0x02, 0x02});
  EXPECT_EQ(got.size(), 68u);
  EXPECT_EQ(got, want);
}

TEST(RouterAnnounceTest, Checks) {
  privateKey n = newPrivateKey(), p = newPrivateKey();
  EXPECT_TRUE(signedAnnounce(n, p, 3, 7, 4).check());
  EXPECT_TRUE(signedAnnounce(n, n, 1, 9, 0).check());  // a root
  // Port 0 with a distinct parent fails even with valid signatures.
  EXPECT_FALSE(signedAnnounce(n, p, 3, 7, 0).check());
  // Each tampering starts from a newly signed announcement, so a failure comes from that single
  // change.
  routerAnnounce bad = signedAnnounce(n, p, 3, 7, 4);
  bad.sig[0] ^= 1;
  EXPECT_FALSE(bad.check());
  bad = signedAnnounce(n, p, 3, 7, 4);
  bad.psig[63] ^= 0x80;
  EXPECT_FALSE(bad.check());
  bad = signedAnnounce(n, p, 3, 7, 4);
  bad.seq = 4;  // signed bytes no longer match
  EXPECT_FALSE(bad.check());
}

TEST(RouterSigResTest, CheckAtRequester) {
  privateKey self = newPrivateKey(), parent = newPrivateKey();
  routerSigRes res;
  res.seq = 5;
  res.nonce = 1234567;
  res.port = 3;
  res.psig = sign(parent, routerSigBytes(publicOf(self), publicOf(parent), 5, 1234567, 3));
  EXPECT_TRUE(res.check(publicOf(self), publicOf(parent)));
  // Swapping changes both the order of keys in the signed bytes and the key that verifies them.
  EXPECT_FALSE(res.check(publicOf(parent), publicOf(self)));  // roles swapped
  res.port = 4;
  EXPECT_FALSE(res.check(publicOf(self), publicOf(parent)));
}

TEST(PathNotifyTest, CheckCoversSeqAndPath) {
  privateKey src = newPrivateKey();
  pathNotify n;
  n.source = publicOf(src);
  n.info.seq = 1700000000;
  n.info.path = {1, 2};
  Bytes signedBytes = n.info.bytesForSig();
  // The path {1, 2} takes three bytes, one more than its two one-byte ports.
  EXPECT_EQ(signedBytes.size(), wireSizeUint(n.info.seq) + 3);
  n.info.sig = sign(src, signedBytes);
  EXPECT_TRUE(n.check());
  n.info.path = {1, 3};
  EXPECT_FALSE(n.check());
}

// One row per message: a sample value, its expected size range check, and its codec.
struct Row {
  const char* name;
  std::function<const wireEncodeable&()> sample;
  // Returns false and leaves `reencoded` alone when decoding fails; on success appends the new
  // encoding to it.
  std::function<bool(std::span<const uint8_t>, Bytes& reencoded)> decodeAndReencode;
  size_t minSize, maxSize;
};

template <class T>
Row makeRow(const char* name, T value, size_t minSize, size_t maxSize) {
  // Both closures share ownership of the sample, so the reference `sample` returns stays valid as
  // long as the row holds them.
  auto v = std::make_shared<T>(std::move(value));
  return Row{name, [v]() -> const wireEncodeable& { return *v; },
             [v](std::span<const uint8_t> in, Bytes& re) {
               T got = *v;  // decode must leave this untouched on failure
               T before = got;
               if (!got.decode(in)) {
                 EXPECT_TRUE(got == before);
                 return false;
               }
               EXPECT_TRUE(got == *v);
               got.encode(re);
               return true;
             },
             minSize, maxSize};
}

TEST(MessageCodecTest, RoundTripAndTrailingBytesTable) {
  privateKey a = newPrivateKey(), b = newPrivateKey();
  routerSigReq req;
  req.seq = ~uint64_t(0);
  req.nonce = 0x0123456789abcdefull;
  routerSigRes res;
  res.seq = 2;
  res.nonce = 3;
  res.port = 300;
  // The codec only carries the signature and this test never checks it, so any signed message will
  // do.
  res.psig = sign(a, Bytes{1});
  pathLookup lk;
  lk.source = publicOf(a);
  lk.dest = filled(0xff);
  // These ports need varints of one, two and three bytes.
  lk.from = {1, 200, 70000};
  pathNotify nt;
  nt.path = {4, 9};
  nt.watermark = 17;
  nt.source = publicOf(b);
  nt.dest = publicOf(a);
  nt.info.seq = 1766000000;
  nt.info.path = {4};
  nt.info.sig = sign(b, nt.info.bytesForSig());
  pathBroken br;
  br.path = {};
  br.source = publicOf(a);
  br.dest = publicOf(b);
  Row rows[] = {
      makeRow("sigReq", req, 2, 20),
      makeRow("sigRes", res, 67, 94),
      makeRow("announce", signedAnnounce(a, b, 1, ~uint64_t(0), 5), 195, 222),
      makeRow("lookup", lk, 65, 1000),
      makeRow("notify", nt, 1, 1000),
      makeRow("broken", br, 66, 1000),
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes enc;
    r.sample().encode(enc);
    EXPECT_EQ(enc.size(), r.sample().size());
    EXPECT_GE(enc.size(), r.minSize);
    EXPECT_LE(enc.size(), r.maxSize);
    Bytes re;
    ASSERT_TRUE(r.decodeAndReencode(enc, re));
    EXPECT_EQ(re, enc);
    Bytes longer = enc;
    longer.push_back(0);
    EXPECT_FALSE(r.decodeAndReencode(longer, re));
    // Tries each strict prefix, from empty input to one byte short.
    for (size_t cut = 0; cut < enc.size(); ++cut) {
      EXPECT_FALSE(r.decodeAndReencode(std::span<const uint8_t>(enc).first(cut), re)) << cut;
    }
  }
}

TEST(MessageCodecTest, SizeBounds) {
  routerSigReq small;
  EXPECT_EQ(small.size(), 2u);
  routerSigRes res;
  EXPECT_EQ(res.size(), 67u);
  // Each of the three varints grows from 1 to 10 bytes, adding 27: 67 becomes 94, and 195 becomes
  // 222 below.
  res.seq = res.nonce = res.port = ~uint64_t(0);
  EXPECT_EQ(res.size(), 94u);
  routerAnnounce an;
  EXPECT_EQ(an.size(), 195u);
  an.seq = an.nonce = an.port = ~uint64_t(0);
  EXPECT_EQ(an.size(), 222u);
}

}  // namespace
}  // namespace wayfold::overlay::network
