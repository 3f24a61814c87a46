/*
 * Checks the wire form, pooling and forwarding rules of traffic records. The wire tests build
 * records from one shared helper, encode them, decode the bytes into another pooled record and
 * compare field by field; bad bodies must leave the target as it was. The pool tests follow raw
 * addresses and idle counts to show that storage is reused, also across threads. Those counts
 * cover the shared list plus the calling thread's cache, so the tests depend on which thread asks
 * and on what is still held at that moment.
 */
#include "overlay/network/traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wayfold::overlay::network {
namespace {

publicKey keyOf(uint8_t fill) {
  publicKey k;
  k.fill(fill);
  return k;
}

std::vector<uint8_t> encoded(const traffic& t) {
  std::vector<uint8_t> out;
  t.encode(out);
  return out;
}

// The two keys get different fill bytes, so an encoder or decoder that swapped source and dest
// would fail the comparisons. The paths are moved in, which replaces whatever path storage the
// pooled record had; the payload is copied into the record's own buffer.
trafficPtr makeTraffic(peerPath path, peerPath from, uint64_t watermark,
                       std::vector<uint8_t> payload) {
  trafficPtr t = allocTraffic();
  t->path = std::move(path);
  t->from = std::move(from);
  t->source = keyOf(0x11);
  t->dest = keyOf(0x22);
  t->watermark = watermark;
  t->setPayload(payload);
  return t;
}

void expectSame(const traffic& a, const traffic& b) {
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.source, b.source);
  EXPECT_EQ(a.dest, b.dest);
  EXPECT_EQ(a.watermark, b.watermark);
  // std::span has no operator==, so both payloads are copied into vectors to compare lengths and
  // contents.
  EXPECT_EQ(std::vector<uint8_t>(a.payloadBytes().begin(), a.payloadBytes().end()),
            std::vector<uint8_t>(b.payloadBytes().begin(), b.payloadBytes().end()));
}

TEST(TrafficWire, KnownEncoding) {
  trafficPtr t = makeTraffic({3, 200}, {}, 300, {0xAB, 0xCD});
  // Port 3 is one byte, port 200 is C8 01, and 00 ends the path; the last 00 is the empty from
  // path. With 64 key bytes, watermark 300 as AC 02 and two payload bytes, the body is 73 bytes
  // long. The payload has no length field.
  std::vector<uint8_t> want = {0x03, 0xC8, 0x01, 0x00, 0x00};
  want.insert(want.end(), 32, 0x11);
  want.insert(want.end(), 32, 0x22);
  want.insert(want.end(), {0xAC, 0x02, 0xAB, 0xCD});
  EXPECT_EQ(t->size(), want.size());
  EXPECT_EQ(encoded(*t), want);
  EXPECT_EQ(t->wireType(), wireTraffic);
  EXPECT_EQ(t->sourceKey(), keyOf(0x11));
  EXPECT_EQ(t->destKey(), keyOf(0x22));
}

TEST(TrafficWire, RoundTrips) {
  std::vector<uint8_t> big(130993);
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, so a payload
  // shifted by a few bytes would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const struct {
    const char* name;
    peerPath path, from;
    uint64_t watermark;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"empty everything", {}, {}, 0, {}},
      {"largest watermark, empty payload", {1}, {2, 3}, ~uint64_t{0}, {}},
      {"deep paths", {1, 127, 128, 16384, ~uint64_t{0}}, {5, 4, 3, 2, 1}, 7, {1, 2, 3}},
      {"a payload of MTU bytes", {1, 2}, {1, 3}, 3, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trafficPtr t = makeTraffic(c.path, c.from, c.watermark, c.payload);
    const std::vector<uint8_t> body = encoded(*t);
    EXPECT_EQ(body.size(), t->size());
    trafficPtr back = allocTraffic();
    ASSERT_TRUE(back->decode(body));
    expectSame(*t, *back);
  }
}

TEST(TrafficWire, BodyEndingAfterTheWatermarkHasAnEmptyPayload) {
  std::vector<uint8_t> body = {0x00, 0x00};
  body.insert(body.end(), 64, 0x33);
  body.push_back(0x05);
  trafficPtr t = allocTraffic();
  // Old payload bytes are put in first, so a decode that skipped an empty payload instead of
  // clearing the buffer would be caught.
  t->setPayload(std::vector<uint8_t>{9, 9, 9});
  ASSERT_TRUE(t->decode(body));
  EXPECT_TRUE(t->payloadBytes().empty());
  EXPECT_EQ(t->watermark, 5u);
  EXPECT_TRUE(t->path.empty());
  EXPECT_TRUE(t->from.empty());
}

TEST(TrafficWire, RejectedBodiesLeaveTheRecordUnchanged) {
  std::vector<uint8_t> keys(64, 0x44);
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The bodies break at successively later fields. In the later cases both paths, and then the
  // keys, have already parsed when the failure comes, so decode must hold its results back until
  // the watermark is read too. The overflowing port has ten bytes with the high bit set and would
  // need an eleventh; the last case has a tenth byte of 2, where only 0 or 1 fits in 64 bits.
  const struct {
    const char* name;
    std::vector<uint8_t> body;
  } cases[] = {
      {"empty", {}},
      {"path without terminator", {0x01, 0x02}},
      {"from missing", {0x00}},
      {"port varint overflows", cat({std::vector<uint8_t>(10, 0xFF), {0x01, 0x00, 0x00}, keys})},
      {"63 bytes after the paths", cat({{0x00, 0x00}, std::vector<uint8_t>(63, 0x44)})},
      {"no watermark", cat({{0x00, 0x00}, keys})},
      {"truncated watermark", cat({{0x00, 0x00}, keys, {0x80}})},
      {"watermark past 64 bits", cat({{0x00, 0x00}, keys, std::vector<uint8_t>(9, 0xFF), {0x02}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trafficPtr t = makeTraffic({7, 8}, {9}, 42, {1, 2, 3});
    // The snapshot has to be a deep copy taken before decode, or a changed payload would be
    // compared with itself.
    trafficPtr before = copyTraffic(*t);
    EXPECT_FALSE(t->decode(c.body));
    expectSame(*t, *before);
  }
}

TEST(TrafficWire, DecodeReusesTheRecordsStorage) {
  trafficPtr t = makeTraffic({1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, 1,
                             std::vector<uint8_t>(1000, 1));
  // Both addresses are taken while the record holds eight ports and 1000 payload bytes. The second
  // record is smaller in each field, so decoding it needs no growth, and an unchanged data() shows
  // that nothing was reallocated.
  const peerPort* pathData = t->path.data();
  const uint8_t* payloadData = t->payload->data();
  trafficPtr small = makeTraffic({1}, {2}, 3, {4, 5});
  ASSERT_TRUE(t->decode(encoded(*small)));
  expectSame(*t, *small);
  EXPECT_EQ(t->path.data(), pathData);
  EXPECT_EQ(t->payload->data(), payloadData);
}

TEST(TrafficPool, RecordsComeBackClearedAndCopiesAreIndependent) {
  trafficPtr t = makeTraffic({1, 2}, {3}, 9, {1, 2, 3});
  trafficPtr c = copyTraffic(*t);
  expectSame(*t, *c);
  c->path.push_back(4);
  c->payload->push_back(4);
  EXPECT_EQ(t->path.size(), 2u);
  EXPECT_EQ(t->payload->size(), 3u);

  traffic* raw = t.get();
  // The copy c stays alive throughout, so returning t is the sole change to the pool and the idle
  // count must rise by exactly one.
  const size_t idle = TEST_trafficPoolIdle();
  t.reset();  // freeTraffic
  EXPECT_EQ(TEST_trafficPoolIdle(), idle + 1);
  trafficPtr again = allocTraffic();
  EXPECT_EQ(again.get(), raw);  // the record just returned is reused
  EXPECT_TRUE(again->path.empty());
  EXPECT_TRUE(again->from.empty());
  EXPECT_GE(again->path.capacity(), 2u);  // path storage kept
  EXPECT_EQ(again->source, publicKey{});
  EXPECT_EQ(again->dest, publicKey{});
  EXPECT_EQ(again->watermark, 0u);
  ASSERT_NE(again->payload, nullptr);
  EXPECT_TRUE(again->payload->empty());
}

// Buffers freed on one thread are reused by another through the shared list, including those
// still in the freeing thread's cache when it ends.
TEST(BytePool, BuffersFreedOnOneThreadServeAnother) {
  constexpr size_t kCount = 100;
  // Empty the shared list first (held until the end), so that it has room for the buffers below.
  std::vector<pooledBytes> held;
  // A new thread starts with an empty cache, so its idle figure is the length of the shared list
  // alone. Taking that many buffers empties the list, and keeping them in held stops them from
  // going back before the test ends.
  std::thread([&] {
    const size_t idle = TEST_bytePoolIdle();  // a fresh thread's cache is empty
    for (size_t i = 0; i < idle; ++i) held.push_back(allocBytes(1));
    EXPECT_EQ(TEST_bytePoolIdle(), 0u);
  }).join();

  std::vector<pooledBytes> bufs;
  std::set<const platform::byteBuffer*> raw;
  for (size_t i = 0; i < kCount; ++i) {
    bufs.push_back(allocBytes(1000));
    // Just the addresses are kept, for comparison after the buffers have changed hands.
    raw.insert(bufs.back().get());
  }
  std::thread([&] {
    bufs.clear();  // freed here, most of them passed on while this thread runs
  }).join();       // the rest when it ends

  size_t reused = 0;
  std::thread([&] {
    // Again a fresh thread, so the figure counts the shared list alone: all 100 buffers must have
    // arrived there, including those flushed when the freeing thread ended.
    EXPECT_EQ(TEST_bytePoolIdle(), kCount);
    for (size_t i = 0; i < kCount; ++i) {
      pooledBytes b = allocBytes(1000);
      if (raw.count(b.get())) ++reused;
      EXPECT_EQ(b->size(), 1000u);
      // Each buffer is kept until the loop is over. If it were dropped here, the pool could hand
      // out the same one again and it would be counted as reused several times.
      bufs.push_back(std::move(b));
    }
  }).join();
  EXPECT_EQ(reused, kCount);
}

TEST(BytePool, BuffersHaveTheAskedLengthAndKeepTheirStorage) {
  pooledBytes a = allocBytes(100);
  EXPECT_EQ(a->size(), 100u);
  platform::byteBuffer* raw = a.get();
  const size_t cap = a->capacity();
  a.reset();  // freeBytes
  // Asking for 10 bytes after 100 shortens the length but keeps the object and its capacity.
  pooledBytes b = allocBytes(10);
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b->size(), 10u);
  EXPECT_EQ(b->capacity(), cap);
  b.reset();
  pooledBytes c = allocBytes(5000);  // larger than any idle buffer's storage
  EXPECT_EQ(c->size(), 5000u);
  EXPECT_GE(c->capacity(), 5000u);
  pooledBytes z = allocBytes(0);
  EXPECT_TRUE(z->empty());
}

TEST(TrafficPool, RecordsMoveBetweenThreadsWithOneOwnerEach) {
  // Producers fill records and hand them over; consumers check and free them. Run under the
  // thread sanitizer this also checks the pools' locking.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::mutex mu;
  std::vector<trafficPtr> handoff;
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPerThread; ++n) {
        trafficPtr t = allocTraffic();
        // Thread number and n are packed into one value, so a consumer can work out the expected
        // payload from the record alone. For i = 3 and n = 1234 the watermark is 7234; 7234 % 2000
        // gives back 1234, hence 34 payload bytes of value 210.
        t->watermark = static_cast<uint64_t>(i * kPerThread + n);
        t->setPayload(std::vector<uint8_t>(static_cast<size_t>(n % 300), static_cast<uint8_t>(n)));
        trafficPtr mine;
        {
          std::lock_guard<std::mutex> lock(mu);
          handoff.push_back(std::move(t));
          // Up to eight records stay queued, so the one taken from the front was often filled by
          // another thread. It is moved out under the lock but checked and freed outside it, which
          // lets pool calls from several threads overlap.
          if (handoff.size() > 8) {
            mine = std::move(handoff.front());
            handoff.erase(handoff.begin());
          }
        }
        if (mine) {
          const uint64_t n2 = mine->watermark % kPerThread;  // the producer's n
          EXPECT_EQ(mine->payload->size(), static_cast<size_t>(n2 % 300));
          for (uint8_t b : *mine->payload) EXPECT_EQ(b, static_cast<uint8_t>(n2));
          checked.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads have been joined, so handoff can be read without the mutex. Records checked plus
  // records still queued must equal the 8000 produced; a lost or duplicated one would break the
  // sum.
  EXPECT_EQ(checked.load() + static_cast<int>(handoff.size()), kThreads * kPerThread);
}

TEST(Forwarding, TreeDistance) {
  const struct {
    peerPath a, b;
    uint64_t want;
  } cases[] = {
      {{}, {}, 0},
      {{}, {4, 9}, 2},
      {{4, 9}, {4, 9}, 0},
      {{4, 9}, {4, 7}, 2},
      {{4, 9}, {5}, 3},
      {{4, 9, 1}, {4}, 2},
      {{1, 2, 3}, {1, 2, 3, 4, 5}, 2},
  };
  // Each pair is tried in both orders because the distance is symmetric. For {4, 9} and {5}
  // nothing is shared: two hops up and one down make 3. For {4, 9, 1} and {4} the shared prefix is
  // one port, leaving two hops up and none down.
  for (const auto& c : cases) {
    EXPECT_EQ(treeDistance(c.a, c.b), c.want);
    EXPECT_EQ(treeDistance(c.b, c.a), c.want);
  }
}

TEST(Forwarding, WatermarkMustStrictlyDecrease) {
  uint64_t wm = 5;
  EXPECT_FALSE(lowerWatermark(wm, 5));  // equal: stays here
  EXPECT_EQ(wm, 5u);
  EXPECT_FALSE(lowerWatermark(wm, 6));
  EXPECT_TRUE(lowerWatermark(wm, 3));
  EXPECT_EQ(wm, 3u);
  // An all-ones watermark sets no practical limit: any smaller distance is accepted and becomes
  // the bound for the next hop.
  uint64_t fresh = ~uint64_t{0};
  EXPECT_TRUE(lowerWatermark(fresh, 1000));
  EXPECT_EQ(fresh, 1000u);
}

}  // namespace
}  // namespace wayfold::overlay::network
