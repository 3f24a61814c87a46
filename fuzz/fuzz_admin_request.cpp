// Admin request decoder: any bytes a client sends are split into JSON values and answered; every
// answer must be a well-formed response document, never a crash, and a value is never longer than
// the size limit. The stream is fed in pieces whose sizes come from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "src/admin/admin_socket.h"
#include "src/admin/request_reader.h"

using wayfold::admin::AdminSocket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<AdminSocket> sock = [] {
    auto r = AdminSocket::Listen(nullptr, "tcp://127.0.0.1:0");
    if (!r.ok()) __builtin_trap();
    r.value->AddHandler("echo", "echo", {"x"},
                        [](std::string_view raw)
                            -> wayfold::platform::Result<nlohmann::ordered_json> {
                          return {nlohmann::ordered_json::parse(raw), {}};
                        });
    return std::move(r.value);
  }();
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  size_t pos = 1;
  wayfold::admin::requestReader reader(
      [&](std::span<uint8_t> b) -> wayfold::platform::Result<size_t> {
        if (pos >= size) return {0, wayfold::platform::ErrEOF()};
        const size_t n = std::min({piece, size - pos, b.size()});
        std::memcpy(b.data(), data + pos, n);
        pos += n;
        return {n, {}};
      },
      4096, 16);
  for (int i = 0; i < 64; ++i) {
    auto v = reader.next();
    if (v.ok() && v.value.size() > 4096) __builtin_trap();
    bool keepalive = false;
    const nlohmann::ordered_json doc = sock->answer(v, &keepalive);
    const std::string text = wayfold::admin::encodeResponse(doc);
    if (nlohmann::ordered_json::parse(text, nullptr, false).is_discarded()) __builtin_trap();
    if (!v.ok()) break;
  }
  return 0;
}
