// The encryption layer's byte pool: reusable byte buffers for datagram copies, headers,
// plaintexts and payloads. Separate from the routing layer's pool.
//
// A buffer from allocBytes has exactly the length asked for and one owner at a time; dropping
// the Bytes (or calling freeBytes) puts it back with length 0, keeping its storage. The pool keeps
// a bounded number of buffers and discards the rest. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wayfold::overlay::encrypted {

struct bytesReturn {
  void operator()(std::vector<uint8_t>* b) const noexcept;
};
using Bytes = std::unique_ptr<std::vector<uint8_t>, bytesReturn>;

// A pooled buffer of length `size` (contents unspecified).
Bytes allocBytes(size_t size);
// Returns a buffer early (the same as dropping it).
inline void freeBytes(Bytes b) { b.reset(); }
// A pooled copy of `data`.
Bytes copyBytes(const uint8_t* data, size_t size);

}  // namespace wayfold::overlay::encrypted
