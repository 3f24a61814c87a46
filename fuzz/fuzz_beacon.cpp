// Multicast beacon parser and the decision on a received datagram: any bytes from the LAN must be
// dropped or turned into one call to a well-formed URL, never a crash or a read past the datagram.
// The first input byte picks the interface the datagram came in on and whether its destination is
// known; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/multicast/beacon.h"
#include "src/multicast/multicast.h"

using namespace wayfold::multicast;

namespace {
const interfaceMap& interfaces() {
  static const interfaceMap m = [] {
    interfaceMap m;
    for (int i = 0; i < 3; i++) {
      interfaceInfo info;
      info.iface.name = "if" + std::to_string(i);
      info.listen = i != 2;
      info.beacon = i != 1;
      info.password = i == 0 ? "" : "secret";
      info.priority = static_cast<uint8_t>(i);
      m[info.iface.name] = info;
    }
    return m;
  }();
  return m;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::span<const uint8_t> d(data + 1, size - 1);

  auto adv = decodeBeacon(d);
  if (adv.ok()) {
    // What parses encodes back to the same leading bytes.
    std::vector<uint8_t> again = encodeBeacon(adv.value);
    if (again.size() > d.size() || !std::equal(again.begin(), again.end(), d.begin())) {
      __builtin_trap();
    }
  } else if (d.size() >= beaconHeaderSize &&
             d.size() >= beaconHeaderSize + ((d[38] << 8) | d[39])) {
    __builtin_trap();  // a complete beacon must parse
  }

  static const ip6 group = *parseIP6("ff02::114");
  static const edPub self = [] {
    edPub k{};
    k.fill(0xAA);
    return k;
  }();
  udpEndpoint src{*parseIP6("fe80::1"), 9001, "if" + std::to_string(sel % 4)};
  std::optional<ip6> dst;
  if (sel & 0x10) dst = group;
  if (sel & 0x20) dst = *parseIP6("fe80::2");
  auto call = handleBeacon(d, src, dst, group, self, interfaces());
  if (call && (call->sintf != src.zone || call->url.rfind("tls://[fe80::1%25", 0) != 0)) {
    __builtin_trap();
  }
  return 0;
}
