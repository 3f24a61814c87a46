// Test helpers: a logger that keeps its lines, and a raw admin client.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/conn.h"
#include "platform/logger.h"
#include "platform/logger_testing.h"

namespace wayfold::admin::testing {

using platform::testing::memLogger;

inline void sendAll(platform::Conn& c, std::string_view s) {
  auto w = c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  (void)w;
}

// Reads one response document (ends with "}\n" at the start of a line).
inline std::string readResponse(platform::Conn& c) {
  std::string out;
  uint8_t b;
  while (true) {
    auto r = c.Read(std::span(&b, 1));
    if (!r.ok()) return out;
    out.push_back(static_cast<char>(b));
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "}\n") == 0 &&
        (out.size() == 2 || out[out.size() - 3] == '\n')) {
      return out;
    }
  }
}

// Whether the peer has closed the connection (reads end of stream).
inline bool closedByPeer(platform::Conn& c) {
  uint8_t b;
  auto r = c.Read(std::span(&b, 1));
  return !r.ok();
}

}  // namespace wayfold::admin::testing
