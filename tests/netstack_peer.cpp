// netstack_peer: one overlay node with its own stack in a process of its own, for the two- and
// three-node stack tests (lwIP allows one stack per process). It links to its neighbours over
// the descriptors it is given, serves the services of netstack_e2e.h, prints "ready" on its
// control descriptor and answers one command per line there:
//   stats -> "badSource N tooBig N knownKeys N straight N"
//   knows KEY_HEX -> "yes" or "no" (whether the bridge has learned that key)
//   path KEY_HEX -> "yes" or "no" (whether the node has a path to that key; asks for a lookup
//     when not)
//   cpu -> the process's user plus system CPU seconds
//   tcpstats -> the stack's protocol counters, one line (Netstack::DebugStats)
// It exits when the control descriptor reaches end of file.
//
//   netstack_peer CTL_FD PRIVATE_KEY_HEX [LINK_FD:PEER_PUBLIC_KEY_HEX]...
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn_testing.h"
#include "platform/hex.h"
#include "src/netstack/netstack.h"
#include "src/netstack/testing/pcnode.h"
#include "tests/netstack_e2e.h"

using namespace wayfold;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "netstack_peer: %s\n", what.c_str());
  std::_Exit(2);
}

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  if (platform::HexDecode(s, &out)) fail("bad hex " + s);
  return out;
}

// The key in hex after a command word, up to the end of the line.
std::vector<uint8_t> keyArg(const char* rest) {
  std::string k(rest);
  while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
  return hex(k);
}

// Runs `serve` on each accepted connection, on a thread of its own.
void serveTCP(netstack::Netstack* ns, uint16_t port,
              void (*serve)(std::unique_ptr<platform::Conn>)) {
  auto l = ns->ListenTCP(":" + std::to_string(port));
  if (!l.ok()) fail("listen: " + l.err.text());
  std::thread([l = std::move(l.value), serve]() mutable {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      std::thread(serve, std::move(c.value)).detach();
    }
  }).detach();
}

void echo(std::unique_ptr<platform::Conn> c) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto r = c->Read(buf);
    if (!r.ok()) break;
    if (!c->Write(std::span<const uint8_t>(buf.data(), r.value)).ok()) return;
  }
  c->CloseWrite();
}

void bulk(std::unique_ptr<platform::Conn> c) {
  std::array<uint8_t, 8> head;
  if (platform::ReadFull(*c, head)) return;
  uint64_t n = 0;
  for (uint8_t b : head) n = n << 8 | b;
  std::thread writer([&c, n] { (void)tests::sendStream(*c, tests::kServerSeed, n); });
  bool match = false;
  platform::Error e = tests::receiveStream(*c, n, &match);
  writer.join();
  const uint8_t verdict[1] = {uint8_t(!e && match ? 1 : 0)};
  (void)c->Write(verdict);
  c->CloseWrite();
  std::array<uint8_t, 1> rest;
  (void)c->Read(rest);  // until the client closes
}

void resetter(std::unique_ptr<platform::Conn> c) {
  std::array<uint8_t, 1> one;
  (void)platform::ReadFull(*c, one);
  c->Close();  // data is left unread: a reset
}

void discard(std::unique_ptr<platform::Conn> c) {
  std::vector<uint8_t> buf(256 << 10);
  while (c->Read(buf).ok()) {
  }
}

void bye(std::unique_ptr<platform::Conn> c) {
  const char msg[] = "bye";
  (void)c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg), 3));
  c->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: netstack_peer CTL_FD KEY [LINK_FD:PEER]...");
  const int ctl = std::atoi(argv[1]);
  const auto keyBytes = hex(argv[2]);
  if (keyBytes.size() != 64) fail("the private key must be 64 bytes");
  overlay::network::privateKey key;
  std::memcpy(key.data(), keyBytes.data(), 64);
  auto* node = new netstack::testing::pcNode(key);  // lives until the process ends
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    const size_t colon = arg.find(':');
    if (colon == std::string::npos) fail("bad link " + arg);
    const auto peer = hex(arg.substr(colon + 1));
    if (peer.size() != 32) fail("bad peer key " + arg);
    ipv6rwc::Key pk;
    std::memcpy(pk.data(), peer.data(), 32);
    node->Link(pk, platform::testing::MustConnFromFd(std::atoi(arg.substr(0, colon).c_str())));
  }
  auto r = netstack::New(*node);
  if (!r.ok()) fail(r.err.text());
  netstack::Netstack* ns = r.value;
  serveTCP(ns, tests::kEchoPort, echo);
  serveTCP(ns, tests::kBulkPort, bulk);
  serveTCP(ns, tests::kResetPort, resetter);
  serveTCP(ns, tests::kByePort, bye);
  serveTCP(ns, tests::kDiscardPort, discard);
  auto u = ns->ListenUDP(":" + std::to_string(tests::kUDPEchoPort));
  if (!u.ok()) fail("udp: " + u.err.text());
  std::thread([s = std::move(u.value)] {
    std::vector<uint8_t> buf(65536);
    std::string from;
    for (;;) {
      auto m = s->ReadFrom(buf, &from);
      if (!m.ok()) return;
      (void)s->WriteTo(std::span<const uint8_t>(buf.data(), m.value), from);
    }
  }).detach();

  FILE* in = fdopen(ctl, "r");
  FILE* io = fdopen(dup(ctl), "w");
  if (in == nullptr || io == nullptr) fail("control descriptor");
  std::fprintf(io, "ready\n");
  std::fflush(io);
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::strncmp(line, "path ", 5) == 0) {
      const auto kb = keyArg(line + 5);
      bool known = false;
      if (kb.size() == 32) {
        for (const auto& p : node->conn().routing().Debug.GetPaths()) {
          known = known || std::memcmp(p.Key.data(), kb.data(), 32) == 0;
        }
        if (!known) node->SendLookup(kb);
      }
      std::fprintf(io, "%s\n", known ? "yes" : "no");
      std::fflush(io);
    } else if (std::strncmp(line, "knows ", 6) == 0) {
      const auto kb = keyArg(line + 6);
      ipv6rwc::Key key{};
      if (kb.size() == 32) std::memcpy(key.data(), kb.data(), 32);
      std::fprintf(io, "%s\n", kb.size() == 32 && ns->bridge().TEST_knows(key) ? "yes" : "no");
      std::fflush(io);
    } else if (std::strncmp(line, "cpu", 3) == 0) {
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      const double s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      std::fprintf(io, "%.6f\n", s);
      std::fflush(io);
    } else if (std::strncmp(line, "tcpstats", 8) == 0) {
      std::fprintf(io, "%s %s\n", ns->DebugStats().c_str(), ns->DebugConnections().c_str());
      std::fflush(io);
    } else if (std::strncmp(line, "stats", 5) == 0) {
      const auto c = ns->bridge().counters();
      std::fprintf(io, "badSource %llu tooBig %llu knownKeys %zu straight %llu\n",
                   (unsigned long long)c.badSource, (unsigned long long)c.tooBig,
                   ns->bridge().TEST_knownKeys(), (unsigned long long)c.straight);
      std::fflush(io);
    }
  }
  std::_Exit(0);  // the stack and the node end with the process
}
