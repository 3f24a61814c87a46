// Link handshake decoder: any bytes a peer sends must give an error or a record, never a crash or a
// read outside the message. The first input byte picks the password length (0 to 65, so that the
// refused 65-byte key is covered too).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "src/core/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pwLen = std::min<size_t>(data[0] % 66, size - 1);
  std::string password(reinterpret_cast<const char*>(data + 1), pwLen);
  std::span<const uint8_t> msg(data + 1 + pwLen, size - 1 - pwLen);
  wayfold::core::version_metadata m;
  wayfold::platform::Error e = m.decode(msg, password);
  if (!e && m.publicKey.size() != 32) __builtin_trap();  // success always means a 32-byte key
  (void)m.check();
  return 0;
}
