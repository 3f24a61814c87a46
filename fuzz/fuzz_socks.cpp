// SOCKS5 parsers fed arbitrary bytes: the greeting, the request (read in the pieces the server
// reads) and the UDP datagram header. None may crash, read out of bounds or ask for bytes beyond
// what the message can hold.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/socks5_server.h"

using namespace wayfold::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> methods;
  socks5Parse g = ParseSOCKS5Greeting(in, &methods);
  if (g.need > 2 + 255) __builtin_trap();

  // As the server reads: grow the buffer to what the parser asks for, one step at a time.
  std::vector<uint8_t> buf;
  uint8_t cmd = 0;
  socks5Addr dst;
  for (;;) {
    socks5Parse p = ParseSOCKS5Request(buf, &cmd, &dst);
    if (p.need > 4 + 1 + 255 + 2) __builtin_trap();
    if (p.status != socks5Parse::kNeedMore) {
      if (p.status == socks5Parse::kComplete) {
        std::vector<uint8_t> out;
        AppendSOCKS5Addr(dst, &out);
        (void)dst.String();
      }
      break;
    }
    if (p.need <= buf.size() || p.need > size) break;
    buf.assign(data, data + p.need);
  }

  uint8_t frag = 0;
  size_t hl = 0;
  if (ParseSOCKS5Datagram(in, &frag, &dst, &hl).ok() && hl > size) __builtin_trap();
  (void)SOCKS5Reply(0, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
