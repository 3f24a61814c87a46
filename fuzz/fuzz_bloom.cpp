// Bloom filter bodies as a peer sends them: decoding never crashes, and whatever decodes
// re-encodes to a body of the announced size that decodes to the same filter.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "overlay/network/bloom.h"

using wayfold::overlay::network::bloom;
using wayfold::overlay::network::bloomWireMaxSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bloom b;
  if (!b.decode(std::span<const uint8_t>(data, size))) return 0;
  if (size > bloomWireMaxSize) std::abort();  // a body this long can never be exact
  std::vector<uint8_t> out;
  b.encode(out);
  if (out.size() != b.size() || out.size() > size) std::abort();
  bloom again;
  if (!again.decode(out) || !(again == b)) std::abort();
  return 0;
}
