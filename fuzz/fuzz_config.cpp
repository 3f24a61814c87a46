// Configuration documents on arbitrary bytes: reading must end in a configuration or an error,
// and an accepted configuration must write both document forms and read them back unchanged.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "src/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // A key path naming a device such as /dev/stdin would block the fuzzer, not the code under test.
  if (text.find("/dev") != std::string::npos || text.find("/proc") != std::string::npos) return 0;
  wayfold::config::NodeConfig cfg;
  std::istringstream in(text);
  if (cfg.ReadFrom(in).err) return 0;
  if (cfg.PrivateKey.size() != 64 || !cfg.Certificate) std::abort();
  for (const bool json : {false, true}) {
    wayfold::config::NodeConfig back;
    std::istringstream again(json ? cfg.MarshalJSON() : cfg.MarshalHJSON());
    if (back.ReadFrom(again).err) std::abort();
    if (cfg.PrivateKeyPath.empty() && back.ToJson() != cfg.ToJson()) std::abort();
  }
  return 0;
}
