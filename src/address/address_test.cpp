#include "src/address/address.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/hex.h"

namespace wayfold::address {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(platform::HexDecode(hex, &out).ok()) << hex;
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct KeyCase {
  const char* name;
  std::string key_hex;
  std::string address;
  std::string subnet;
  std::string address_key;
  std::string subnet_key;
};

class AddressCases : public ::testing::TestWithParam<KeyCase> {};

TEST_P(AddressCases, DerivesAddressSubnetAndPartialKeys) {
  const KeyCase& c = GetParam();
  const auto key = Bytes(c.key_hex);
  ASSERT_EQ(key.size(), kPublicKeySize);
  const auto addr = AddrForKey(key);
  const auto snet = SubnetForKey(key);
  ASSERT_TRUE(addr && snet);
  EXPECT_EQ(addr->String(), c.address);
  EXPECT_EQ(snet->String(), c.subnet);
  EXPECT_TRUE(addr->IsValid());
  EXPECT_TRUE(snet->IsValid());
  EXPECT_EQ(platform::HexEncode(addr->GetKey()), c.address_key);
  EXPECT_EQ(platform::HexEncode(snet->GetKey()), c.subnet_key);
  EXPECT_EQ(SubnetKeyTransform(key), snet->GetKey());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AddressCases,
    ::testing::Values(
        KeyCase{"Pattern", Repeat("0123456789abcdef", 4), "207:dcba:9876:5432:10fe:dcba:9876:5432",
                "307:dcba:9876:5432::/64", "0123456789abcdef0123456789abcd" + Repeat("f", 34),
                "0123456789abcd" + Repeat("f", 50)},
        KeyCase{"ThirtySixZeros", "000000000f" + Repeat("ab", 27),
                "224:a8a:8a8a:8a8a:8a8a:8a8a:8a8a:8a8a", "324:a8a:8a8a:8a8a::/64",
                "000000000fabababababababababababababa" + Repeat("f", 27),
                "000000000fabababababa" + Repeat("f", 43)},
        KeyCase{"PartialLastByte", "00ff" + Repeat("12", 30),
                "208:1db:dbdb:dbdb:dbdb:dbdb:dbdb:dbdb", "308:1db:dbdb:dbdb::/64",
                "00ff121212121212121212121212127" + Repeat("f", 33),
                "00ff12121212127" + Repeat("f", 49)},
        KeyCase{"AllOnes", Repeat("ff", 32), "200::", "300::/64", Repeat("f", 64), Repeat("f", 64)},
        // 256 leading zero-bits: the count wraps to 0, so the partial key says nothing.
        KeyCase{"AllZero", Repeat("00", 32), "200::", "300::/64", Repeat("f", 64),
                Repeat("f", 64)}),
    [](const auto& info) { return info.param.name; });

// The derivation exactly as the network defines it, bit by bit, as an oracle for the fast one.
Address ReferenceAddr(const PublicKeyBytes& key) {
  Address addr;
  addr.bytes[0] = kPrefix;
  std::uint8_t ones = 0, bits = 0;
  bool done = false;
  int n_bits = 0;
  std::size_t out = 2;
  for (std::size_t i = 0; i < 256; ++i) {
    const int bit = ((key[i / 8] >> (7 - i % 8)) & 1) ^ 1;
    if (!done) {
      if (bit) {
        ++ones;
      } else {
        done = true;
      }
      continue;
    }
    bits = static_cast<std::uint8_t>((bits << 1) | bit);
    if (++n_bits == 8) {
      if (out < 16) addr.bytes[out++] = bits;
      n_bits = 0;
    }
  }
  addr.bytes[1] = ones;
  return addr;
}

PublicKeyBytes ReferenceGetKey(const Address& a) {
  PublicKeyBytes key{};
  const int ones = a.bytes[1];
  for (int j = 0; j < ones; ++j) key[j / 8] |= static_cast<std::uint8_t>(0x80 >> (j % 8));
  for (int i = 16; i < 128; ++i) {
    const int j = i + ones - 15;
    if (j / 8 >= 32) break;
    if ((a.bytes[i / 8] >> (7 - i % 8)) & 1)
      key[j / 8] |= static_cast<std::uint8_t>(0x80 >> (j % 8));
  }
  for (auto& b : key) b = static_cast<std::uint8_t>(~b);
  return key;
}

TEST(AddressTest, MatchesBitByBitDerivation) {
  std::mt19937_64 rng(7);
  for (int n = 0; n < 20000; ++n) {
    PublicKeyBytes key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    const int zeros = static_cast<int>(rng() % 258);  // up to all 256 bits zero
    for (int i = 0; i < zeros && i < 256; ++i)
      key[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
    const Address addr = *AddrForKey(key);
    ASSERT_EQ(addr, ReferenceAddr(key)) << n;
    ASSERT_EQ(addr.GetKey(), ReferenceGetKey(addr)) << n;
    Address any;  // GetKey of arbitrary bytes, including counts past the end of a key
    for (auto& b : any.bytes) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(any.GetKey(), ReferenceGetKey(any)) << n;
  }
}

TEST(AddressTest, WrongKeyLengthsYieldNothing) {
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    std::vector<std::uint8_t> key(n, 0x42);
    EXPECT_FALSE(AddrForKey(key)) << n;
    EXPECT_FALSE(SubnetForKey(key)) << n;
  }
}

TEST(AddressTest, ValidityLooksOnlyAtTheFirstByte) {
  Address a;
  Subnet s;
  for (int b = 0; b < 256; ++b) {
    a.bytes[0] = static_cast<std::uint8_t>(b);
    s.bytes[0] = static_cast<std::uint8_t>(b);
    EXPECT_EQ(a.IsValid(), b == 0x02) << b;
    EXPECT_EQ(s.IsValid(), b == 0x03) << b;
  }
}

TEST(AddressTest, PartialKeyMatchesRealKeyInCarriedBits) {
  // For keys with a range of leading zero counts the partial key equals the key in its first
  // ones + 1 + 112 bits (fewer when the key runs out of whole bytes) and is all ones after them.
  for (int zeros = 0; zeros < 200; zeros += 7) {
    std::vector<std::uint8_t> key(32, 0x5a);
    for (int i = 0; i < zeros; ++i) key[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
    key[zeros / 8] |= static_cast<std::uint8_t>(0x80 >> (zeros % 8));
    const auto partial = AddrForKey(key)->GetKey();
    const int carried = std::min(112, (256 - zeros - 1) / 8 * 8);
    const int known = zeros + 1 + carried;
    for (int i = 0; i < 256; ++i) {
      const int want = i < known ? (key[i / 8] >> (7 - i % 8)) & 1 : 1;
      ASSERT_EQ((partial[i / 8] >> (7 - i % 8)) & 1, want) << "zeros " << zeros << " bit " << i;
    }
  }
}

TEST(AddressTest, TextFormCompressesLongestZeroRun) {
  struct Case {
    std::string hex, text;
  } cases[] = {
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000000000000001", "::1"},
      {"02000000000000000000000000000000", "200::"},
      {"02000000000100000000000000000001", "200:0:1::1"},
      {"02000000000000010000000000000000", "200:0:0:1::"},
      {"02000000000000010000000000010001", "200::1:0:0:1:1"},  // tie: the first run wins
      {"020a000b000c000d000e000f00100011", "20a:b:c:d:e:f:10:11"},
      {"02000001000200030004000500060000", "200:1:2:3:4:5:6:0"},  // one zero group stays
  };
  for (const auto& c : cases) {
    const auto b = Bytes(c.hex);
    std::array<std::uint8_t, 16> ip{};
    std::copy(b.begin(), b.end(), ip.begin());
    EXPECT_EQ(IPv6String(ip), c.text) << c.hex;
  }
}

TEST(AddressTest, NodeKeyChecksInOrder) {
  std::vector<std::uint8_t> good(64, 1);
  for (int i = 32; i < 64; ++i) good[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> short_key(63, 1);
  PublicKeyBytes pub{};
  EXPECT_EQ(std::string(*CheckNodeKey({false, true, good}, &pub)), "no private key supplied");
  EXPECT_EQ(std::string(*CheckNodeKey({true, false, good}, &pub)), "private key must be ed25519");
  EXPECT_EQ(std::string(*CheckNodeKey({true, true, short_key}, &pub)),
            "private key is incorrect length");
  EXPECT_FALSE(CheckNodeKey({true, true, good}, &pub));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(pub[i], 32 + i);
}

}  // namespace
}  // namespace wayfold::address
