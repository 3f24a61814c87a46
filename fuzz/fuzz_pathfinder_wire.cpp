// Router and pathfinder message bodies as a peer sends them. The first input byte picks the
// message type, the rest is the body. Decoding never crashes; a failed decode leaves the record
// as it was; whatever decodes re-encodes to its announced size and decodes to the same record;
// signature checks on arbitrary records return without fault.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "overlay/network/messages.h"

using namespace wayfold::overlay::network;

namespace {

template <class M>
void roundTrip(std::span<const uint8_t> body, M& seeded) {
  const M before = seeded;
  if (!seeded.decode(body)) {
    if (!(seeded == before)) std::abort();
    return;
  }
  std::vector<uint8_t> out;
  seeded.encode(out);
  if (out.size() != seeded.size() || out.size() > body.size()) std::abort();
  M again;
  if (!again.decode(out) || !(again == seeded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      routerSigReq m;
      m.seq = 7;
      roundTrip(body, m);
      break;
    }
    case 1: {
      routerSigRes m;
      m.port = 3;
      roundTrip(body, m);
      publicKey k{};
      (void)m.check(k, k);
      break;
    }
    case 2: {
      routerAnnounce m;
      m.seq = 9;
      roundTrip(body, m);
      (void)m.check();
      break;
    }
    case 3: {
      pathLookup m;
      m.from = {1, 2};
      roundTrip(body, m);
      break;
    }
    case 4: {
      pathNotify m;
      m.path = {4};
      m.info.path = {5, 6};
      roundTrip(body, m);
      (void)m.check();
      break;
    }
    case 5: {
      pathBroken m;
      m.path = {8};
      roundTrip(body, m);
      break;
    }
  }
  return 0;
}
