// The -exposetcp value parser on arbitrary text: an accepted value yields one mapping with
// non-zero ports; a refused one yields none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/types/tcp_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wayfold::types::TCPMappings m;
  const auto err = m.Set(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err) {
    if (!m.list().empty() || err.text().empty()) std::abort();
    return 0;
  }
  if (m.list().size() != 1) std::abort();
  const auto& t = m.list()[0];
  if (t.Listen.port == 0 || t.Mapped.port == 0 || !t.Mapped.ip || t.Listen.ip) std::abort();
  (void)t.Mapped.String();
  return 0;
}
