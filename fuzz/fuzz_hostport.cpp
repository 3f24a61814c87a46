// Splits arbitrary "host:port" text; a split that succeeds must join back to an equivalent text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/hostport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = wayfold::platform::SplitHostPort(in);
  if (r.ok()) {
    auto again = wayfold::platform::SplitHostPort(
        wayfold::platform::JoinHostPort(r.value.host, r.value.port));
    if (!again.ok() || again.value.host != r.value.host || again.value.port != r.value.port) {
      std::abort();
    }
  }
  return 0;
}
