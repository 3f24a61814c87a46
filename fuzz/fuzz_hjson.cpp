// Hjson reader on arbitrary bytes: it must never crash, and whatever it accepts must be written
// back in a form that reads as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/hjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using wayfold::platform::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json v;
  if (wayfold::platform::ParseHjson(text, &v)) return 0;
  const std::string written = wayfold::platform::WriteHjson(v);
  Json back;
  if (wayfold::platform::ParseHjson(written, &back) || back != v) std::abort();
  (void)v.dump(2, ' ', false, Json::error_handler_t::replace);
  return 0;
}
