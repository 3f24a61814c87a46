// Beacon encoding, parsing and the decision taken on each received datagram.
#include "src/multicast/beacon.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/hex.h"
#include "src/multicast/multicast.h"

namespace wayfold::multicast {
namespace {

using platform::Result;

edPub keyOf(uint8_t b) {
  edPub k{};
  k.fill(b);
  return k;
}

// Builds the datagram a node holding this key would send, leaving the version fields at their
// defaults. The hash result is dereferenced unchecked, so the password must be at most 64 bytes.
std::vector<uint8_t> beaconFor(const edPub& key, uint16_t port, std::string_view password) {
  multicastAdvertisement m;
  m.PublicKey = key;
  m.Port = port;
  beaconHash h = *keyedHash(key, password);
  m.Hash.assign(h.begin(), h.end());
  return encodeBeacon(m);
}

TEST(Beacon, EncodeLayout) {
  // The two bytes of port 0x1234 differ, so a swapped byte order would show at offsets 36 and 37.
  std::vector<uint8_t> b = beaconFor(keyOf(0x11), 0x1234, "");
  ASSERT_EQ(b.size(), beaconSize);
  EXPECT_EQ(b.size(), 104u);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 5);
  // Offsets 4 and 35 are the first and last bytes of the 32-byte key.
  EXPECT_EQ(b[4], 0x11);
  EXPECT_EQ(b[35], 0x11);
  EXPECT_EQ(b[36], 0x12);
  EXPECT_EQ(b[37], 0x34);
  EXPECT_EQ(b[38], 0);
  EXPECT_EQ(b[39], 64);
  Result<multicastAdvertisement> d = decodeBeacon(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value.PublicKey, keyOf(0x11));
  EXPECT_EQ(d.value.Port, 0x1234);
  EXPECT_EQ(d.value.Hash.size(), 64u);
}

TEST(Beacon, DecodeTable) {
  std::vector<uint8_t> good = beaconFor(keyOf(1), 7, "pw");
  // Cuts or pads a valid beacon to the given size, then overwrites its declared hash length. A
  // negative hashLen keeps the original length; 2000 (0x07D0) is written as 7 and 208.
  auto with = [&](size_t size, int hashLen) {
    std::vector<uint8_t> b = good;
    b.resize(size, 0xEE);
    // The length field exists only from 40 bytes up, so shorter buffers are left alone.
    if (hashLen >= 0 && b.size() >= 40) {
      b[38] = static_cast<uint8_t>(hashLen >> 8);
      b[39] = static_cast<uint8_t>(hashLen);
    }
    return b;
  };
  // The sizes sit on both sides of the limit of 40 plus the declared length. The long-hash row
  // needs 2040 of its 2048 bytes and passes, since the decoder accepts lengths other than 64.
  struct tc {
    const char* name;
    std::vector<uint8_t> b;
    bool ok;
    size_t hash;
  } cases[] = {
      {"empty", {}, false, 0},
      {"39 bytes", with(39, -1), false, 0},
      {"header only, no hash", with(40, 0), true, 0},
      {"header only, hash declared", with(40, 64), false, 0},
      {"hash one short", with(103, 64), false, 0},
      {"exact", good, true, 64},
      {"trailing bytes ignored", with(300, 64), true, 64},
      {"hash length past the end", with(104, 65535), false, 0},
      {"long hash", with(2048, 2000), true, 2000},
  };
  for (const tc& c : cases) {
    Result<multicastAdvertisement> d = decodeBeacon(c.b);
    EXPECT_EQ(d.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(d.err.text(), "invalid multicast beacon") << c.name;
    } else {
      EXPECT_EQ(d.value.Hash.size(), c.hash) << c.name;
    }
  }
}

TEST(Beacon, KeyedHash) {
  const edPub k = keyOf(9);
  uint8_t plain[64];
  // The one-shot libsodium call without a key gives the reference value for an empty password.
  crypto_generichash(plain, 64, k.data(), k.size(), nullptr, 0);
  ASSERT_TRUE(keyedHash(k, "").has_value());
  const beaconHash unkeyed = *keyedHash(k, "");
  EXPECT_TRUE(std::equal(unkeyed.begin(), unkeyed.end(), plain));
  EXPECT_NE(*keyedHash(k, "a"), *keyedHash(k, "b"));
  // 64 bytes is the longest password accepted; 65 gives no hash.
  EXPECT_TRUE(keyedHash(k, std::string(64, 'p')).has_value());
  EXPECT_FALSE(keyedHash(k, std::string(65, 'p')).has_value());
}

// The listening thread's decision for one datagram.
TEST(Beacon, HandleTable) {
  const edPub self = keyOf(0xAA);
  const edPub other = keyOf(0xBB);
  const ip6 group = *parseIP6("ff02::114");
  interfaceMap intfs;
  interfaceInfo eth;
  eth.iface.name = "eth0";
  eth.listen = true;
  eth.beacon = true;
  eth.password = "pw";
  eth.priority = 3;
  intfs["eth0"] = eth;
  // Copied from eth, so the password is the same and only the listen flag can cause the rejection.
  interfaceInfo bo = eth;
  bo.iface.name = "bo0";
  bo.listen = false;
  intfs["bo0"] = bo;

  // The source port 9001 differs from the advertised 4321, so the URL check below shows which of
  // the two is called.
  const udpEndpoint src{*parseIP6("fe80::1234"), 9001, "eth0"};
  const std::vector<uint8_t> good = beaconFor(other, 4321, "pw");
  // Each mutation works on its own copy, so the rows don't affect one another.
  auto mutate = [&](auto f) {
    std::vector<uint8_t> b = good;
    f(b);
    return b;
  };
  // Most rejected rows change one thing from the good beacon. A declared length of 65 needs 105
  // bytes and fails in decoding, while 32 decodes and is then refused because the hash isn't 64
  // bytes. Byte 103 is the last byte of the hash.
  struct tc {
    const char* name;
    std::vector<uint8_t> b;
    udpEndpoint src;
    std::optional<ip6> dst;
    bool call;
  } cases[] = {
      {"good, destination known", good, src, group, true},
      {"good, destination unknown", good, src, std::nullopt, true},
      {"trailing bytes", mutate([](auto& b) { b.resize(500, 1); }), src, group, true},
      {"sent to a unicast address", good, src, *parseIP6("fe80::1"), false},
      {"sent to another group", good, src, *parseIP6("ff02::1"), false},
      {"short", mutate([](auto& b) { b.resize(39); }), src, group, false},
      {"hash past the end", mutate([](auto& b) { b[39] = 65; }), src, group, false},
      {"hash shorter", mutate([](auto& b) { b[39] = 32; }), src, group, false},
      {"version 0.4", mutate([](auto& b) { b[3] = 4; }), src, group, false},
      {"version 1.5", mutate([](auto& b) { b[1] = 1; }), src, group, false},
      {"own key", beaconFor(self, 4321, "pw"), src, group, false},
      {"other password", beaconFor(other, 4321, "nope"), src, group, false},
      {"hash flipped", mutate([](auto& b) { b[103] ^= 1; }), src, group, false},
      {"beacon-only interface", good, {src.ip, 9001, "bo0"}, group, false},
      {"not an allowed interface", good, {src.ip, 9001, "wlan0"}, group, false},
      {"no zone", good, {src.ip, 9001, ""}, group, false},
  };
  for (const tc& c : cases) {
    std::optional<beaconCall> call = handleBeacon(c.b, c.src, c.dst, group, self, intfs);
    EXPECT_EQ(call.has_value(), c.call) << c.name;
  }
  std::optional<beaconCall> call = handleBeacon(good, src, group, group, self, intfs);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->sintf, "eth0");
  // The percent sign before the zone appears as %25 because it stands inside a URL.
  EXPECT_EQ(call->url, "tls://[fe80::1234%25eth0]:4321?key=" + platform::HexEncode(other) +
                           "&password=pw&priority=3");
}

TEST(Beacon, QueryEncoding) {
  // The é is two bytes in UTF-8, so it becomes two escapes, %C3%A9.
  EXPECT_EQ(encodeQuery({{"password", "a b&c=d/é"}, {"priority", "0"}}),
            "password=a+b%26c%3Dd%2F%C3%A9&priority=0");
  // An empty value still keeps its key and equals sign.
  EXPECT_EQ(encodeQuery({{"password", ""}, {"priority", "255"}}), "password=&priority=255");
}

}  // namespace
}  // namespace wayfold::multicast
