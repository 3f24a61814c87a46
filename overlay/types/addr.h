// Addr: a public key used as a network address.
//
// Holds the key's bytes as given (a well-formed address is 32 bytes; consumers check the length and
// answer ErrBadAddress otherwise). Plain value type, safe to copy between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace wayfold::overlay::types {

class Addr {
 public:
  Addr() = default;
  explicit Addr(std::span<const uint8_t> key) : bytes_(key.begin(), key.end()) {}
  explicit Addr(std::vector<uint8_t> key) : bytes_(std::move(key)) {}

  // "ed25519.PublicKey".
  std::string Network() const { return "ed25519.PublicKey"; }
  // The bytes as lower-case hex, two digits per byte, no separators.
  std::string String() const;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool operator==(const Addr& o) const = default;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace wayfold::overlay::types
