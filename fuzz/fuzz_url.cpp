// Peering URI parser and link options: any text must give an error or a URL, never a crash. A
// parsed URL's text form must parse again to the same text (the table key is stable), and the
// options parser, the table-key normalisation and the SOCKS target must accept whatever parses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/url.h"
#include "src/core/link.h"
#include "src/core/link_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = wayfold::platform::ParseURL(text);
  (void)wayfold::platform::ParseQuery(text);
  if (!u.ok()) return 0;
  const std::string once = u.value.Text();
  auto again = wayfold::platform::ParseURL(once);
  if (!again.ok() || again.value.Text() != once) __builtin_trap();
  (void)u.value.Hostname();
  (void)u.value.Port();
  auto o = wayfold::core::parseLinkOptions(u.value);
  if (o.ok() && o.value.password.size() > 64) __builtin_trap();
  (void)wayfold::core::parseLinkOptions(u.value, true);
  (void)wayfold::core::urlForLinkInfo(u.value);
  (void)wayfold::core::socksTarget(u.value.path);
  return 0;
}
