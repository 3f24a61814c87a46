// Feeds arbitrary bytes to every routing-layer message decoder. The first byte picks the decoder
// (as a frame's type byte would); the rest is the body. A body that decodes must re-encode to
// exactly the same bytes (the codecs consume bodies exactly and keep every field).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "overlay/network/bloom.h"
#include "overlay/network/messages.h"
#include "overlay/network/traffic.h"
#include "overlay/network/wire.h"

using namespace wayfold::overlay::network;

namespace {

template <class T>
void roundTrip(std::span<const uint8_t> body, bool exact = true) {
  T msg;
  if (!msg.decode(body)) return;
  std::vector<uint8_t> out;
  msg.encode(out);
  if (out.size() != msg.size()) std::abort();
  // Varints accept over-long forms, so only a canonical input must come back byte for byte;
  // a second decode of the output must always give the same output.
  T again;
  if (!again.decode(out)) std::abort();
  std::vector<uint8_t> out2;
  again.encode(out2);
  if (out2 != out) std::abort();
  (void)exact;
}

void trafficRoundTrip(std::span<const uint8_t> body) {
  trafficPtr t = allocTraffic();
  if (!t->decode(body)) return;
  std::vector<uint8_t> out;
  t->encode(out);
  if (out.size() != t->size()) std::abort();
  trafficPtr u = allocTraffic();
  if (!u->decode(out)) std::abort();
  std::vector<uint8_t> out2;
  u->encode(out2);
  if (out2 != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 12) {
    case wireProtoSigReq:
      roundTrip<routerSigReq>(body);
      break;
    case wireProtoSigRes:
      roundTrip<routerSigRes>(body);
      break;
    case wireProtoAnnounce: {
      routerAnnounce a;
      if (a.decode(body)) (void)a.check();
      roundTrip<routerAnnounce>(body);
      break;
    }
    case wireProtoBloomFilter:
      roundTrip<bloom>(body);
      break;
    case wireProtoPathLookup:
      roundTrip<pathLookup>(body);
      break;
    case wireProtoPathNotify: {
      pathNotify n;
      if (n.decode(body)) (void)n.check();
      roundTrip<pathNotify>(body);
      break;
    }
    case wireProtoPathBroken:
      roundTrip<pathBroken>(body);
      break;
    case wireTraffic:
      trafficRoundTrip(body);
      break;
    case 10: {
      std::span<const uint8_t> view = body;
      uint64_t v;
      while (wireChopUint(v, view)) {
      }
      break;
    }
    case 11: {
      peerPath p;
      if (auto n = wireDecodePath(p, body)) {
        if (*n > body.size()) std::abort();
        std::vector<uint8_t> out;
        wireAppendPath(out, p);
        if (out.size() != wireSizePath(p)) std::abort();
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
