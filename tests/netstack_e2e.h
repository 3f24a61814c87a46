// What the two sides of the two-process stack test share: the peer's services, the bulk
// protocol and its byte stream.
//
// Bulk (port kBulkPort), both directions at once: the client sends an 8-byte big-endian length L,
// L bytes of stream(kClientSeed) and the BLAKE2b-256 of those bytes; the server sends L bytes of
// stream(kServerSeed), their hash, and one verdict byte (1 when the hash it received matches the
// bytes it received), then half-closes. Each side compares the hash it received with its own of
// the bytes it received.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <span>

#include "overlay/network/crypto.h"
#include "platform/conn.h"
#include "platform/hex.h"
#include "src/address/address.h"
#include "src/ipv6rwc/node.h"

extern char** environ;

namespace wayfold::tests {

inline constexpr uint16_t kEchoPort = 7;     // TCP echo; half-closes after the client does
inline constexpr uint16_t kBulkPort = 9;     // the bulk protocol above
inline constexpr uint16_t kResetPort = 10;   // reads one byte, then closes with data unread
inline constexpr uint16_t kByePort = 11;     // writes "bye", then closes
inline constexpr uint16_t kUDPEchoPort = 53; // UDP echo
inline constexpr uint16_t kDiscardPort = 12; // reads and drops everything
inline constexpr uint64_t kClientSeed = 1;
inline constexpr uint64_t kServerSeed = 2;

// A deterministic byte stream (xorshift64*), filled a buffer at a time.
class byteStream {
 public:
  explicit byteStream(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull | 1) {}
  void fill(std::span<uint8_t> b) {
    size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
      const uint64_t v = next();
      std::memcpy(b.data() + i, &v, 8);
    }
    if (i < b.size()) {
      const uint64_t v = next();
      std::memcpy(b.data() + i, &v, b.size() - i);
    }
  }

 private:
  uint64_t next() {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return x_ * 0x2545F4914F6CDD1Dull;
  }
  uint64_t x_;
};

using digest = std::array<uint8_t, 32>;

// Writes `n` bytes of stream(seed) and their hash.
inline platform::Error sendStream(platform::Conn& c, uint64_t seed, uint64_t n) {
  byteStream s(seed);
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, 32);
  std::vector<uint8_t> buf(64 << 10);
  for (uint64_t left = n; left > 0;) {
    const size_t k = size_t(std::min<uint64_t>(left, buf.size()));
    s.fill(std::span<uint8_t>(buf.data(), k));
    crypto_generichash_update(&h, buf.data(), k);
    auto r = c.Write(std::span<const uint8_t>(buf.data(), k));
    if (r.err) return r.err;
    left -= k;
  }
  digest d;
  crypto_generichash_final(&h, d.data(), d.size());
  return c.Write(d).err;
}

// Reads `n` bytes and the hash that follows; true in `*match` when the hash is that of the bytes.
inline platform::Error receiveStream(platform::Conn& c, uint64_t n, bool* match) {
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, 32);
  std::vector<uint8_t> buf(64 << 10);
  for (uint64_t left = n; left > 0;) {
    auto r = c.Read(std::span<uint8_t>(buf.data(), size_t(std::min<uint64_t>(left, buf.size()))));
    if (r.err) return r.err;
    crypto_generichash_update(&h, buf.data(), r.value);
    left -= r.value;
  }
  digest mine, theirs;
  crypto_generichash_final(&h, mine.data(), mine.size());
  if (auto e = platform::ReadFull(c, theirs); e) return e;
  *match = mine == theirs;
  return {};
}

// ---- The peer process ----

using ipv6rwc::Key;

struct peerProc {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  Key pub{};
  std::string addr;  // "[ip]"

  std::string ask(const std::string& cmd) {
    std::fprintf(out, "%s\n", cmd.c_str());
    std::fflush(out);
    char line[4096] = {};
    if (std::fgets(line, sizeof line, in) == nullptr) return "";
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

inline int high(int fd) {
  int h = fcntl(fd, F_DUPFD_CLOEXEC, 100);
  close(fd);
  return h;
}

inline std::string hexOf(std::span<const uint8_t> b) { return platform::HexEncode(b); }

// Starts a peer with its control socket on 3 and links on 4, 5, ...
inline peerProc spawnPeer(const char* program, const overlay::network::privateKey& key,
                   const std::vector<std::pair<int, Key>>& links) {
  int ctl[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0) std::abort();
  ctl[0] = high(ctl[0]);
  ctl[1] = high(ctl[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, ctl[1], 3);
  std::vector<std::string> args = {program, "3", hexOf(key)};
  int fd = 4;
  for (const auto& [linkFd, pub] : links) {
    posix_spawn_file_actions_adddup2(&fa, linkFd, fd);
    args.push_back(std::to_string(fd) + ":" + hexOf(pub));
    ++fd;
  }
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  peerProc p;
  if (posix_spawn(&p.pid, program, &fa, nullptr, argv.data(), environ) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&fa);
  close(ctl[1]);
  p.in = fdopen(ctl[0], "r");
  p.out = fdopen(dup(ctl[0]), "w");
  p.pub = overlay::network::publicOf(key);
  p.addr = "[" + address::AddrForKey(p.pub)->String() + "]";
  return p;
}

}  // namespace wayfold::tests
