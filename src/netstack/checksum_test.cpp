// The stack's checksum sum (third_party/lwip_port) against the sum taken one 16-bit word at a
// time, and lwIP's checksum of a pbuf chain whose parts have odd lengths, which relies on the
// sum pairing bytes from the start of each part.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lwip/inet_chksum.h"
#include "lwip/pbuf.h"
#include "lwip_port/core_lock.h"

namespace {

// Ones'-complement sum of 16-bit little-endian words paired from the start; an odd last byte is
// the low byte of a word.
uint16_t referenceSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) | uint32_t(p[i + 1]) << 8;
  if (n % 2 != 0) sum += p[n - 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

TEST(ChecksumTest, SumMatchesWordByWordForEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(1600);
  for (int round = 0; round < 3; ++round) {
    for (auto& b : buf) b = uint8_t(round == 0 ? 0xff : rng());  // all ones: the most carries
    for (size_t off = 0; off < 8; ++off) {
      for (size_t len = 0; len + off <= buf.size(); len += (len < 70 ? 1 : 37)) {
        ASSERT_EQ(wayfold_lwip_chksum(buf.data() + off, int(len)), referenceSum(buf.data() + off, len))
            << "round " << round << " offset " << off << " length " << len;
      }
    }
  }
}

TEST(ChecksumTest, ChainOfOddPartsSumsAsOneBuffer) {
  std::mt19937 rng(11);
  const size_t parts[] = {1, 3, 7, 20, 1, 1220, 5};
  std::vector<uint8_t> whole;
  wayfold::lwip::CoreMutex().lock();
  struct pbuf* head = nullptr;
  for (size_t n : parts) {
    struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(n), PBUF_RAM);
    ASSERT_NE(p, nullptr);
    auto* d = static_cast<uint8_t*>(p->payload);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(rng());
    whole.insert(whole.end(), d, d + n);
    if (head == nullptr) {
      head = p;
    } else {
      pbuf_cat(head, p);
    }
  }
  const uint16_t got = inet_chksum_pbuf(head);
  pbuf_free(head);
  wayfold::lwip::CoreMutex().unlock();
  EXPECT_EQ(got, uint16_t(~referenceSum(whole.data(), whole.size())));
}

}  // namespace
