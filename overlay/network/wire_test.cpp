/*
 * Pins down the varint, path, slice and key primitives with small tables of exact bytes. Outputs
 * are filled with marker values before each call, which shows whether a function appends, replaces
 * or leaves them alone. Failure cases also check that the input view has not moved, since decoders
 * rely on that. The last tests use a fake body whose claimed and real sizes can differ.
 */
#include "overlay/network/wire.h"

#include <gtest/gtest.h>

namespace wayfold::overlay::network {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(WireUintTest, EncodingTable) {
  struct Case {
    uint64_t v;
    Bytes enc;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {~uint64_t(0), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out = {0xee};  // appends, keeps what is there
    wireAppendUint(out, c.v);
    Bytes want = {0xee};
    want.insert(want.end(), c.enc.begin(), c.enc.end());
    EXPECT_EQ(out, want) << c.v;
    EXPECT_EQ(wireSizeUint(c.v), c.enc.size()) << c.v;
    std::span<const uint8_t> view(c.enc);
    uint64_t got = 12345;
    ASSERT_TRUE(wireChopUint(got, view)) << c.v;
    EXPECT_EQ(got, c.v);
    EXPECT_TRUE(view.empty());
  }
}

TEST(WireUintTest, DecodeAcceptsOverlongAndRejectsBadForms) {
  struct Case {
    Bytes in;
    bool ok;
    uint64_t v;
    size_t used;
  } cases[] = {
      {{0x80, 0x00}, true, 0, 2},
      {{0x81, 0x80, 0x00, 0x55}, true, 1, 3},
      {{}, false, 0, 0},
      {{0x80}, false, 0, 0},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, false, 0, 0},
      {Bytes(11, 0xff), false, 0, 0},
      {Bytes(10, 0x80), false, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::span<const uint8_t> view(c.in);
    // A value that no case decodes to, so a write on failure would show.
    uint64_t got = 777;
    EXPECT_EQ(wireChopUint(got, view), c.ok) << "case " << i;
    if (c.ok) {
      EXPECT_EQ(got, c.v) << "case " << i;
      EXPECT_EQ(view.size(), c.in.size() - c.used) << "case " << i;
    } else {
      EXPECT_EQ(got, 777u) << "case " << i;
      EXPECT_EQ(view.size(), c.in.size()) << "case " << i << ": view must not move";
    }
  }
}

TEST(WirePathTest, EncodeDecodeTable) {
  struct Case {
    peerPath path;
    Bytes enc;
  } cases[] = {
      {{}, {0x00}},
      {{3, 200}, {0x03, 0xc8, 0x01, 0x00}},
      {{1, 2, 3}, {0x01, 0x02, 0x03, 0x00}},
      {{~uint64_t(0)}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes out;
    wireAppendPath(out, c.path);
    EXPECT_EQ(out, c.enc);
    EXPECT_EQ(wireSizePath(c.path), c.enc.size());
    Bytes withTail = c.enc;
    // The extra byte proves that reading stops at the terminator; it must be all that is left in
    // the view.
    withTail.push_back(0x42);
    // wireDecodePath replaces these old ports, whereas wireChopPath below keeps its 7 and appends
    // after it.
    peerPath got = {9, 9};
    auto n = wireDecodePath(got, withTail);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.enc.size());
    EXPECT_EQ(got, c.path);
    peerPath chopped = {7};
    std::span<const uint8_t> view(withTail);
    ASSERT_TRUE(wireChopPath(chopped, view));
    peerPath want = {7};
    want.insert(want.end(), c.path.begin(), c.path.end());
    EXPECT_EQ(chopped, want);
    EXPECT_EQ(view.size(), 1u);
  }
}

TEST(WirePathTest, MissingTerminatorOrBadVarintFails) {
  // The second input holds two complete ports (3 and 200) but no terminator; the third is cut off
  // inside its second varint. Ports already read must not reach the caller's path.
  for (const Bytes& in : {Bytes{}, Bytes{0x03, 0xc8, 0x01}, Bytes{0x03, 0x80}}) {
    peerPath p = {5};
    EXPECT_FALSE(wireDecodePath(p, in).has_value());
    EXPECT_EQ(p, peerPath{5});
    std::span<const uint8_t> view(in);
    EXPECT_FALSE(wireChopPath(p, view));
    EXPECT_EQ(p, peerPath{5});
    EXPECT_EQ(view.size(), in.size());
  }
  // An over-long zero ends the path too.
  peerPath p;
  Bytes in = {0x04, 0x80, 0x00};
  EXPECT_EQ(wireDecodePath(p, in), std::optional<size_t>(3));
  EXPECT_EQ(p, peerPath{4});
}

TEST(WireSliceTest, ChopSlice) {
  Bytes in = {1, 2, 3};
  std::span<const uint8_t> view(in);
  std::array<uint8_t, 2> two{};
  ASSERT_TRUE(wireChopSlice(two, view));
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 2);
  std::array<uint8_t, 2> more{};
  // One byte is left and two are asked for, so the call fails and that byte stays available.
  EXPECT_FALSE(wireChopSlice(more, view));
  EXPECT_EQ(view.size(), 1u);
}

TEST(WireKeyTest, OrderIsUnsignedBytewise) {
  publicKey a{}, b{};
  EXPECT_FALSE(less(a, b));
  EXPECT_TRUE(equal(a, b));
  // A difference in the last byte decides while the first 31 are equal; once a[0] is set, the
  // earlier byte outweighs it and the order flips.
  b[31] = 1;
  EXPECT_TRUE(less(a, b));
  a[0] = 0x80;  // unsigned: 0x80 > 0x00 in the first byte decides
  EXPECT_TRUE(less(b, a));
  EXPECT_EQ(keyHex(std::vector<uint8_t>{0x01, 0xab}), "01ab");
}

// Claimed and real sizes are set separately, so a test can break the rule that size() matches what
// encode() appends.
struct Fixed : wireEncodeable {
  size_t claimed;
  size_t actual;
  void encode(std::vector<uint8_t>& out) const override { out.resize(out.size() + actual, 0xaa); }
  size_t size() const override { return claimed; }
};

TEST(WireEncodeTest, TypeByteThenBody) {
  Fixed f;
  f.claimed = f.actual = 2;
  Bytes out = {0x05};
  wireEncode(out, wireTraffic, f);
  EXPECT_EQ(out, (Bytes{0x05, 0x09, 0xaa, 0xaa}));
}

TEST(WireEncodeDeathTest, SizeMismatchIsFatal) {
  Fixed f;
  f.claimed = 3;
  f.actual = 2;
  Bytes out;
  // The call aborts, so EXPECT_DEATH runs it in a child process and matches the text written to
  // stderr.
  EXPECT_DEATH(wireEncode(out, wireTraffic, f), "this should never happen");
}

}  // namespace
}  // namespace wayfold::overlay::network
