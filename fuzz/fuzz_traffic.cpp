// Traffic bodies as a peer sends them: decoding into a pooled record never crashes or leaks, a
// failed decode leaves the record as it was, and whatever decodes re-encodes to the announced
// size and decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "overlay/network/traffic.h"

using namespace wayfold::overlay::network;

namespace {

bool same(const traffic& a, const traffic& b) {
  const auto pa = a.payloadBytes();
  const auto pb = b.payloadBytes();
  return a.path == b.path && a.from == b.from && a.source == b.source && a.dest == b.dest &&
         a.watermark == b.watermark &&
         std::vector<uint8_t>(pa.begin(), pa.end()) == std::vector<uint8_t>(pb.begin(), pb.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  trafficPtr t = allocTraffic();
  t->path = {1, 2, 3};
  t->setPayload(std::vector<uint8_t>{0xAA});
  trafficPtr before = copyTraffic(*t);
  if (!t->decode(body)) {
    if (!same(*t, *before)) std::abort();
    return 0;
  }
  if (t->payloadBytes().size() > size) std::abort();
  std::vector<uint8_t> out;
  t->encode(out);
  if (out.size() != t->size() || out.size() > size) std::abort();
  trafficPtr again = allocTraffic();
  if (!again->decode(out) || !same(*again, *t)) std::abort();
  return 0;
}
