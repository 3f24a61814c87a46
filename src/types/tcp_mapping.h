// Exposed TCP ports: the mapping from a port of the node's overlay address to a host TCP service.
//
// Mappings come from the repeatable `-exposetcp` flag; TCPMappings is the flag's value and parses
// each occurrence with Set:
//   P          overlay port P to [::1]:P
//   P:A        overlay port P to A:P        (A an IPv4 literal)
//   P:A:Q      overlay port P to A:Q        (P:[A6]:Q for an IPv6 literal)
// Host names are not resolved; ports must be 1-65535. Plain records, no threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/flags.h"

namespace wayfold::types {

// An IPv4 or IPv6 literal (IPv4 kept in its IPv4-mapped IPv6 form).
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  bool is_v4 = false;

  // Parses a literal such as "192.168.1.1" or "::1" (no zone, no brackets, no names).
  static std::optional<IP> Parse(std::string_view text);
  // Dotted quad for IPv4 (and IPv4-mapped IPv6), compressed IPv6 text otherwise.
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// A TCP address; an empty `ip` means any local address.
struct TCPAddr {
  std::optional<IP> ip;
  std::uint16_t port = 0;

  // Host-port text: "192.168.1.1:22", "[::1]:22", ":22".
  std::string String() const;
  bool operator==(const TCPAddr&) const = default;
};

struct TCPMapping {
  TCPAddr Listen;  // overlay side: only the port is set
  TCPAddr Mapped;  // host side
  bool operator==(const TCPMapping&) const = default;
};

class TCPMappings final : public platform::FlagValue {
 public:
  // Parses one flag value and appends its mapping; on error nothing is appended.
  platform::Error Set(std::string_view value) override;
  std::string String() const override { return ""; }
  std::string TypeWord() const override { return "value"; }

  const std::vector<TCPMapping>& list() const { return list_; }

 private:
  std::vector<TCPMapping> list_;
};

}  // namespace wayfold::types
