// Test and benchmark helpers for making Conns where a failure can only mean the machine is out of
// descriptors: they stop the program with the reason instead of handing back nulls.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/conn.h"

namespace wayfold::platform::testing {

inline std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> MustSocketPair() {
  auto r = SocketPair();
  if (!r.ok()) {
    std::fprintf(stderr, "socket pair: %s\n", r.err.text().c_str());
    std::abort();
  }
  return std::move(r.value);
}

inline std::unique_ptr<Conn> MustConnFromFd(int fd) {
  auto r = ConnFromFd(fd);
  if (!r.ok()) {
    std::fprintf(stderr, "conn from descriptor: %s\n", r.err.text().c_str());
    std::abort();
  }
  return std::move(r.value);
}

}  // namespace wayfold::platform::testing
