// The encryption layer's byte pool: reusable byte buffers for datagram copies, headers,
// plaintexts and payloads. Separate from the routing layer's pool.
//
// A buffer from allocBytes has exactly the length asked for and one owner at a time; dropping
// the Bytes (or calling freeBytes) puts it back with length 0, keeping its storage. The pool keeps
// a bounded number of buffers and discards the rest. Safe from any thread.
//
// Growing a buffer leaves the new bytes uninitialised: every user writes a buffer in full before
// reading it, and filling 64 KiB datagram buffers with zeros first was a measurable cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/byte_buffer.h"

namespace wayfold::overlay::encrypted {

using platform::byteBuffer;

struct bytesReturn {
  void operator()(byteBuffer* b) const noexcept;
};
using Bytes = std::unique_ptr<byteBuffer, bytesReturn>;

// A pooled buffer of length `size` (contents unspecified).
Bytes allocBytes(size_t size);
// Returns a buffer early (the same as dropping it).
inline void freeBytes(Bytes b) { b.reset(); }
// A pooled copy of `data`.
Bytes copyBytes(const uint8_t* data, size_t size);

// Buffers handed out and not yet returned, now and at most since the last reset (for tests that
// check that memory stays bounded).
int64_t TEST_bytesOutstanding();
int64_t TEST_bytesPeak();
void TEST_resetBytesPeak();

}  // namespace wayfold::overlay::encrypted
