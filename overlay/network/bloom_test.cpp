/*
 * Pins the Bloom filter's bit positions and wire bytes to fixed values, then drives the
 * per-neighbour filter exchange through a fake tree. In the exchange tests a neighbour first needs
 * a record from _addInfo, because handleBloom drops filters from unknown keys. _doMaintenance then
 * asks fakeTree for the parent and children, and hands the filters that must go out to its
 * bloomSend. The `sent` list grows over ticks, so tests that run several ticks clear it before
 * each one.
 */
#include "overlay/network/bloom.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace wayfold::overlay::network {
namespace {

publicKey keyOf(uint8_t fill) {
  publicKey k;
  k.fill(fill);
  return k;
}

// Two digits make one byte, so "ff6f" gives 0xFF, 0x6F. The `i + 1` bound drops an odd last digit
// and makes an empty string give an empty vector.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> encoded(const bloom& b) {
  std::vector<uint8_t> out;
  b.encode(out);
  return out;
}

// ---- Hashing ----

TEST(BloomPositions, KnownKeys) {
  publicKey counting;
  for (size_t i = 0; i < publicKeySize; ++i) counting[i] = static_cast<uint8_t>(i);
  // Fixed positions pin the hash itself. Nodes test filters built by other nodes, so a changed
  // hash must fail here even if add and test still agree with each other.
  const struct {
    publicKey key;
    std::array<uint64_t, bloomFilterK> bits;
  } cases[] = {
      {keyOf(0), {7376, 5485, 3378, 215, 5876, 5681, 3574, 6907}},
      {counting, {4111, 3436, 2117, 7505, 15, 7640, 6321, 3409}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bloomPositions(c.key), c.bits);
    bloom b;
    b.add(c.key);
    EXPECT_TRUE(b.test(c.key));
    size_t set = 0;
    for (size_t i = 0; i < bloomFilterM; ++i) set += b.bit(i);
    // Two of the eight positions of a key may coincide, so the count of set bits is compared with
    // the distinct positions. For both keys here all eight differ.
    std::set<uint64_t> distinct(c.bits.begin(), c.bits.end());
    EXPECT_EQ(set, distinct.size());
    for (uint64_t bit : c.bits) EXPECT_TRUE(b.bit(bit)) << bit;
  }
}

TEST(Bloom, TestNeedsAllEightBitsAndMergeIsUnion) {
  bloom a, b;
  a.add(keyOf(1));
  b.add(keyOf(2));
  EXPECT_FALSE(a.test(keyOf(2)));
  // Seven of the eight bits of a key are not enough, whichever one is missing.
  const auto bits = bloomPositions(keyOf(3));
  for (size_t missing = 0; missing < bits.size(); ++missing) {
    bloom seven;
    for (size_t i = 0; i < bits.size(); ++i) {
      // Compares positions, not indexes: if two positions coincided, both would be left out and
      // the bit would really be missing.
      if (bits[i] != bits[missing]) seven.setBit(bits[i]);
    }
    EXPECT_FALSE(seven.test(keyOf(3))) << missing;
    seven.setBit(bits[missing]);
    EXPECT_TRUE(seven.test(keyOf(3)));
  }
  a.merge(b);
  EXPECT_TRUE(a.test(keyOf(1)));
  EXPECT_TRUE(a.test(keyOf(2)));
  // The first merge changed only its target: a holds keys 1 and 2, b still just key 2. Merging
  // back adds key 1 to b and makes them equal.
  EXPECT_FALSE(a == b);
  b.merge(a);
  EXPECT_TRUE(a == b);
}

// ---- Wire form ----

TEST(BloomWire, EmptyFilterIs32Bytes) {
  bloom empty;
  // The first 16 bytes carry one bit for each of the 128 words that is all zero, the next 16 one
  // bit for each word that is all ones. Here every word is in the first bitmap, so no words
  // follow.
  std::vector<uint8_t> want(16, 0xFF);
  want.resize(32, 0x00);
  EXPECT_EQ(empty.size(), 32u);
  EXPECT_EQ(encoded(empty), want);
  bloom back;
  // Starting from a filter with a key in it shows that decode replaces the old contents instead of
  // merging into them.
  back.add(keyOf(9));
  ASSERT_TRUE(back.decode(want));
  EXPECT_TRUE(back == empty);
}

TEST(BloomWire, SingleKeyIs96Bytes) {
  bloom b;
  b.add(keyOf(0));
  // Position 215 is word 3 (215 / 64), bit 23. Word 3 clears 0x10 in the first bitmap byte,
  // leaving 0xEF, and the first word sent is 1 << 23, high byte first. The other seven words
  // follow in ascending order, ending with position 7376 as word 115, bit 16. That makes 32 + 8 *
  // 8 = 96 bytes.
  const std::vector<uint8_t> exact = fromHex(
      "effffffffffff6fffffffb6fffefefff"
      "00000000000000000000000000000000"
      "0000000000800000"
      "0004000000000000"
      "0040000000000000"
      "0000200000000000"
      "0002000000000000"
      "0010000000000000"
      "0800000000000000"
      "0000000000010000");
  ASSERT_EQ(exact.size(), 96u);
  EXPECT_EQ(b.size(), 96u);
  EXPECT_EQ(encoded(b), exact);
  bloom back;
  ASSERT_TRUE(back.decode(exact));
  EXPECT_TRUE(back == b);
  EXPECT_TRUE(back.test(keyOf(0)));
}

TEST(BloomWire, RoundTripsOnesZerosAndMixedWords) {
  // Word 0 all ones, word 1 mixed, word 127 all ones, word 64 mixed with the top bit only.
  bloom b;
  // Bitmaps run from the high bit down: word 0 is 0x80 of byte 16, word 127 is 0x01 of byte 31.
  // Words 1 and 64 are in neither bitmap, so their eight bytes each must follow in word order, 48
  // bytes in all.
  std::vector<uint8_t> body(32, 0);
  for (size_t w = 0; w < bloomFilterU; ++w) {
    if (w == 0 || w == 127) {
      body[16 + w / 8] |= 0x80 >> (w % 8);
    } else if (w != 1 && w != 64) {
      body[w / 8] |= 0x80 >> (w % 8);
    }
  }
  const std::vector<uint8_t> w1 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const std::vector<uint8_t> w64 = {0x80, 0, 0, 0, 0, 0, 0, 0};
  body.insert(body.end(), w1.begin(), w1.end());
  body.insert(body.end(), w64.begin(), w64.end());
  ASSERT_TRUE(b.decode(body));
  EXPECT_EQ(b.words()[0], ~uint64_t{0});
  EXPECT_EQ(b.words()[1], 0x0123456789abcdefULL);
  EXPECT_EQ(b.words()[64], 0x8000000000000000ULL);
  EXPECT_EQ(b.words()[127], ~uint64_t{0});
  EXPECT_EQ(b.words()[2], 0u);
  // Bit numbers count from the low end of a word although its bytes travel high byte first. The
  // top bit of word 64 is therefore bit 4159, and bit 4096 is clear.
  EXPECT_TRUE(b.bit(0) && b.bit(63) && b.bit(64 * 64 + 63) && b.bit(bloomFilterM - 1));
  EXPECT_FALSE(b.bit(64 * 64));
  EXPECT_EQ(encoded(b), body);

  // A word sent explicitly although it is all zero decodes too, and re-encodes in short form.
  std::vector<uint8_t> longForm(32, 0);
  // Only word 0 is missing from both bitmaps, so exactly eight more bytes are due, 40 in all.
  for (size_t w = 1; w < bloomFilterU; ++w) longForm[w / 8] |= 0x80 >> (w % 8);
  longForm.resize(40, 0);
  bloom z;
  ASSERT_TRUE(z.decode(longForm));
  EXPECT_TRUE(z == bloom());

  // The full filter: every word all ones, 32 bytes.
  std::vector<uint8_t> full(16, 0);
  full.resize(32, 0xFF);
  bloom f;
  ASSERT_TRUE(f.decode(full));
  EXPECT_EQ(f.size(), 32u);
  EXPECT_EQ(encoded(f), full);
}

TEST(BloomWire, LargestFilterIs1056Bytes) {
  bloom b;
  std::vector<uint8_t> body(32, 0);
  for (size_t w = 0; w < bloomFilterU; ++w) {
    // The bytes run from 1 (w 0, i 0) to 135 (w 127, i 7). No word is all zero or all ones, so all
    // 128 must be sent: 32 + 128 * 8 = 1056 bytes.
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<uint8_t>(w + i + 1));
  }
  ASSERT_EQ(body.size(), bloomWireMaxSize);
  ASSERT_TRUE(b.decode(body));
  EXPECT_EQ(b.size(), bloomWireMaxSize);
  EXPECT_EQ(encoded(b), body);
}

TEST(BloomWire, RejectedBodiesLeaveTheFilterUnchanged) {
  bloom single;
  single.add(keyOf(0));
  const std::vector<uint8_t> good = encoded(single);

  std::vector<uint8_t> both = std::vector<uint8_t>(16, 0xFF);
  both.resize(32, 0);
  both[16] = 0x80;  // word 0 in both bitmaps

  // The bitmaps of `good` call for eight words, so 96 bytes is the one length that fits them. The
  // variants made from it have 97, 88 and 95 bytes.
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);

  std::vector<uint8_t> missingWord(good.begin(), good.end() - 8);
  std::vector<uint8_t> shortWord(good.begin(), good.end() - 1);

  const struct {
    const char* name;
    std::vector<uint8_t> body;
  } cases[] = {
      {"empty", {}},
      {"31 bytes", std::vector<uint8_t>(31, 0xFF)},
      {"word in both bitmaps", both},
      {"one byte after the last word", trailing},
      {"a missing word", missingWord},
      {"a truncated word", shortWord},
      {"no bitmap bits and no words", std::vector<uint8_t>(32, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bloom dst;
    // The target must not be empty, or a decode that cleared it before failing would go unnoticed.
    dst.add(keyOf(7));
    const bloom before = dst;
    EXPECT_FALSE(dst.decode(c.body));
    EXPECT_TRUE(dst == before);
  }
}

// ---- Per-key state ----

// A router's view of the tree for the filter maintenance, recording what is sent.
struct fakeTree : bloomTreeView {
  publicKey parent;
  std::set<publicKey> children;
  std::vector<std::pair<publicKey, bloom>> sent;

  const publicKey& bloomSelfParent() const override { return parent; }
  bool bloomIsChild(const publicKey& key) const override { return children.count(key) > 0; }
  void bloomSend(const publicKey& key, const bloomRef& filter) override {
    // Stores a copy of the filter, so the record of what was sent stays as it was even if the
    // shared object changes later.
    sent.emplace_back(key, *filter);
  }
  // Keeps the order of sending, so index 0 is the oldest filter since `sent` was last cleared.
  std::vector<bloom> sentTo(const publicKey& key) const {
    std::vector<bloom> out;
    for (const auto& [k, b] : sent) {
      if (k == key) out.push_back(b);
    }
    return out;
  }
};

// Adds the keys as they are, with no transform, so the result can be compared with what a `blooms`
// built with a null transform sends.
bloomRef filterOf(std::initializer_list<publicKey> keys) {
  auto b = std::make_shared<bloom>();
  for (const auto& k : keys) b->add(k);
  return b;
}

bloom plainFilter(std::initializer_list<publicKey> keys) { return *filterOf(keys); }

TEST(Blooms, RecordsLiveFromFirstToLastLink) {
  const publicKey self = keyOf(0x50), peer = keyOf(0x10);
  blooms bs(self, nullptr);
  EXPECT_EQ(bs._sendBloom(peer), nullptr);
  EXPECT_FALSE(bs._isOnTree(peer));
  bs.handleBloom(peer, filterOf({keyOf(1)}));  // no record: ignored
  EXPECT_EQ(bs.TEST_count(), 0u);

  bs._addInfo(peer);
  const bloomInfo* info = bs.TEST_info(peer);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(*info->send == bloom());
  EXPECT_TRUE(*info->recv == bloom());
  EXPECT_FALSE(info->onTree);
  EXPECT_FALSE(info->zDirty);
  ASSERT_NE(bs._sendBloom(peer), nullptr);
  EXPECT_TRUE(*bs._sendBloom(peer) == bloom());

  bs.handleBloom(peer, filterOf({keyOf(1)}));
  EXPECT_TRUE(bs.TEST_info(peer)->recv->test(keyOf(1)));
  bs._addInfo(peer);  // a second link keeps the record
  EXPECT_TRUE(bs.TEST_info(peer)->recv->test(keyOf(1)));

  // One _removeInfo drops the record although _addInfo ran twice. Links are not counted here, so
  // the caller must make this call only when the last link ends.
  bs._removeInfo(peer);
  EXPECT_EQ(bs.TEST_info(peer), nullptr);
  bs.handleBloom(peer, filterOf({keyOf(2)}));
  EXPECT_EQ(bs.TEST_count(), 0u);
}

TEST(Blooms, LeafSendsItsParentOnlyItsOwnKey) {
  const publicKey self = keyOf(0x50), parent = keyOf(0x10);
  blooms bs(self, nullptr);
  bs._addInfo(parent);
  // Keys 1 and 2 come from the parent itself and must not be echoed back to it, which is why the
  // filter expected below holds just self.
  bs.handleBloom(parent, filterOf({keyOf(1), keyOf(2)}));
  fakeTree tree;
  tree.parent = parent;
  bs._doMaintenance(tree);
  EXPECT_TRUE(bs._isOnTree(parent));
  ASSERT_EQ(tree.sent.size(), 1u);
  EXPECT_EQ(tree.sent[0].first, parent);
  EXPECT_TRUE(tree.sent[0].second == plainFilter({self}));

  // A stable tree exchanges nothing more.
  tree.sent.clear();
  bs._doMaintenance(tree);
  EXPECT_TRUE(tree.sent.empty());
}

TEST(Blooms, ParentSendsEachNeighbourTheOthersAndNothingToOffTreePeers) {
  const publicKey self = keyOf(0x20), parent = keyOf(0x10), c1 = keyOf(0x31), c2 = keyOf(0x32),
                  stranger = keyOf(0x40);
  const publicKey a = keyOf(0xA0), b = keyOf(0xB0), p = keyOf(0xC0), s = keyOf(0xD0);
  blooms bs(self, nullptr);
  // All four peers get a record and have a filter stored, but the stranger is neither parent nor
  // child, so its key s must not turn up in any filter sent.
  for (const auto& k : {parent, c1, c2, stranger}) bs._addInfo(k);
  bs.handleBloom(parent, filterOf({parent, p}));
  bs.handleBloom(c1, filterOf({c1, a}));
  bs.handleBloom(c2, filterOf({c2, b}));
  bs.handleBloom(stranger, filterOf({stranger, s}));
  fakeTree tree;
  tree.parent = parent;
  tree.children = {c1, c2};
  bs._doMaintenance(tree);

  EXPECT_TRUE(bs._isOnTree(parent) && bs._isOnTree(c1) && bs._isOnTree(c2));
  EXPECT_FALSE(bs._isOnTree(stranger));
  EXPECT_TRUE(tree.sentTo(stranger).empty());
  ASSERT_EQ(tree.sentTo(parent).size(), 1u);
  ASSERT_EQ(tree.sentTo(c1).size(), 1u);
  ASSERT_EQ(tree.sentTo(c2).size(), 1u);

  // A neighbour gets the node's own key plus the filters received from the other tree neighbours.
  // For the parent that is self, {c1, a} and {c2, b}. p is left out because it lies behind the
  // parent, and sending it back would draw lookups the wrong way.
  bloom toParent = plainFilter({self, c1, a, c2, b});
  EXPECT_TRUE(tree.sentTo(parent)[0] == toParent);
  EXPECT_TRUE(tree.sentTo(c1)[0] == plainFilter({self, parent, p, c2, b}));
  EXPECT_TRUE(tree.sentTo(c2)[0] == plainFilter({self, parent, p, c1, a}));
}

TEST(Blooms, LeavingChildGetsEmptyFilterAndOthersLoseItsBitsOneTickAfterGrowing) {
  const publicKey self = keyOf(0x20), parent = keyOf(0x10), c1 = keyOf(0x31), c2 = keyOf(0x32),
                  c3 = keyOf(0x33);
  const publicKey a = keyOf(0xA0), d = keyOf(0xD0);
  blooms bs(self, nullptr);
  for (const auto& k : {parent, c1, c2, c3}) bs._addInfo(k);
  bs.handleBloom(c1, filterOf({c1, a}));
  bs.handleBloom(c3, filterOf({c3, d}));
  fakeTree tree;
  tree.parent = parent;
  // c3 already has a record and a stored filter but is no child until tick 3, so its d is absent
  // from the first filter to the parent.
  tree.children = {c1, c2};
  bs._doMaintenance(tree);
  const bloom withC1 = plainFilter({self, c1, a});
  ASSERT_EQ(tree.sentTo(parent).size(), 1u);
  EXPECT_TRUE(tree.sentTo(parent)[0] == withC1);

  // Tick 2: c1 is no longer a child. It is told "nothing here"; the parent keeps c1's bits.
  tree.sent.clear();
  // Only the tree role of c1 ends. Its record and its stored filter {c1, a} stay, but they no
  // longer count towards what others are sent.
  tree.children = {c2};
  bs._doMaintenance(tree);
  EXPECT_FALSE(bs._isOnTree(c1));
  ASSERT_EQ(tree.sentTo(c1).size(), 1u);
  EXPECT_TRUE(tree.sentTo(c1)[0] == bloom());
  // The exact filter for the parent would now be {self}, a subset of the stored {self, c1, a}.
  // Losing bits alone does not cause a send.
  EXPECT_TRUE(tree.sentTo(parent).empty());
  EXPECT_FALSE(bs.TEST_info(parent)->zDirty);
  EXPECT_TRUE(bs.TEST_info(parent)->send->test(a));

  // Tick 3: c3 joins, so the parent's filter must gain bits: the union goes once, marked dirty.
  tree.sent.clear();
  tree.children = {c2, c3};
  bs._doMaintenance(tree);
  ASSERT_EQ(tree.sentTo(parent).size(), 1u);
  // The stored {self, c1, a} joined with the exact {self, c3, d}.
  EXPECT_TRUE(tree.sentTo(parent)[0] == plainFilter({self, c1, a, c3, d}));
  EXPECT_TRUE(bs.TEST_info(parent)->zDirty);

  // Tick 4: now exact; c1's bits are gone.
  tree.sent.clear();
  bs._doMaintenance(tree);
  ASSERT_EQ(tree.sentTo(parent).size(), 1u);
  EXPECT_TRUE(tree.sentTo(parent)[0] == plainFilter({self, c3, d}));
  // The mark is still set after the exact filter went out, so it does not by itself mean that
  // stale bits remain. Tick 5 shows that it causes no further send.
  EXPECT_TRUE(bs.TEST_info(parent)->zDirty);

  // Tick 5: unchanged, nothing sent.
  tree.sent.clear();
  bs._doMaintenance(tree);
  EXPECT_TRUE(tree.sent.empty());
}

TEST(Blooms, GetBloomForReportsNoChangeWithoutStoringDirty) {
  const publicKey self = keyOf(0x20), parent = keyOf(0x10), c1 = keyOf(0x31);
  blooms bs(self, nullptr);
  bs._addInfo(parent);
  bs._addInfo(c1);
  bs.handleBloom(c1, filterOf({c1}));
  fakeTree tree;
  tree.parent = parent;
  tree.children = {c1};
  bs._doMaintenance(tree);
  tree.children = {};
  // c1 stops counting as a tree neighbour, while the filter stored for the parent is still {self,
  // c1} from the maintenance run above.
  bs._fixOnTree(tree);
  // The stored filter for the parent still holds c1, which is no longer backed; nothing new to
  // gain, so no change and no dirty mark.
  auto [filter, changed] = bs._getBloomFor(parent, true);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(filter->test(c1));
  EXPECT_FALSE(bs.TEST_info(parent)->zDirty);
  // Exact computation drops it.
  auto [exact, changed2] = bs._getBloomFor(parent, false);
  EXPECT_TRUE(changed2);
  EXPECT_TRUE(*exact == plainFilter({self}));
  // A key without a record gives a null filter, so callers must check before they dereference it.
  EXPECT_EQ(bs._getBloomFor(keyOf(0x99), true).first, nullptr);
}

TEST(Blooms, MulticastTargetsAreMatchingTreeNeighboursOtherThanTheSender) {
  const publicKey self = keyOf(0x20), parent = keyOf(0x10), c1 = keyOf(0x31), c2 = keyOf(0x32),
                  stranger = keyOf(0x40), target = keyOf(0xEE);
  blooms bs(self, nullptr);
  for (const auto& k : {parent, c1, c2, stranger}) bs._addInfo(k);
  // The parent, c1 and the stranger all announce the target and c2 announces another key. This
  // covers a match on the tree, a match off it and a tree neighbour without a match.
  bs.handleBloom(parent, filterOf({target}));
  bs.handleBloom(c1, filterOf({target}));
  bs.handleBloom(c2, filterOf({keyOf(0x01)}));
  bs.handleBloom(stranger, filterOf({target}));
  fakeTree tree;
  tree.parent = parent;
  tree.children = {c1, c2};
  bs._doMaintenance(tree);

  auto targets = [&](const publicKey& from) {
    std::vector<publicKey> out;
    bs.forEachMulticastTarget(from, target, [&](const publicKey& k) { out.push_back(k); });
    return out;
  };
  // Own lookup: both matching tree neighbours, in key order; the stranger is off the tree.
  EXPECT_EQ(targets(self), (std::vector<publicKey>{parent, c1}));
  // From c1: only the parent.
  EXPECT_EQ(targets(c1), (std::vector<publicKey>{parent}));
  EXPECT_EQ(targets(parent), (std::vector<publicKey>{c1}));
}

TEST(Blooms, TransformedKeysAnswerForPartialKeys) {
  // A transform that keeps the first 8 bytes and sets the rest to FF, as a partial key rebuilt
  // from a prefix would be.
  auto transform = [](const publicKey& k) {
    publicKey x;
    x.fill(0xFF);
    std::copy(k.begin(), k.begin() + 8, x.begin());
    return x;
  };
  publicKey owner = keyOf(0x77);
  publicKey partial;
  partial.fill(0xFF);
  std::copy(owner.begin(), owner.begin() + 8, partial.begin());

  // The owner's filter for its parent holds its transformed key.
  blooms ownerSide(owner, transform);
  EXPECT_EQ(ownerSide.xSelf(), partial);
  const publicKey parent = keyOf(0x10);
  ownerSide._addInfo(parent);
  fakeTree tree;
  tree.parent = parent;
  ownerSide._doMaintenance(tree);
  ASSERT_EQ(tree.sent.size(), 1u);
  EXPECT_TRUE(tree.sent[0].second.test(partial));
  // The full key is not in the filter, so the lookup for `owner` below can match only if the
  // target is transformed before it is tested.
  EXPECT_FALSE(tree.sent[0].second.test(owner));

  // At the parent, a lookup for the partial key and one for the full key both match the owner.
  blooms parentSide(parent, transform);
  parentSide._addInfo(owner);
  parentSide.handleBloom(owner, std::make_shared<bloom>(tree.sent[0].second));
  fakeTree ptree;
  ptree.parent = parent;  // the parent is root
  ptree.children = {owner};
  // Puts the owner on the tree. Without this run its filter would be stored but the lookup would
  // pass it over.
  parentSide._doMaintenance(ptree);
  for (const auto& t : {partial, owner}) {
    int n = 0;
    parentSide.forEachMulticastTarget(parent, t, [&](const publicKey&) { ++n; });
    EXPECT_EQ(n, 1);
  }
}

}  // namespace
}  // namespace wayfold::overlay::network
