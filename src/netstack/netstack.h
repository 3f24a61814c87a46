// Netstack: the node's user-space TCP/IP stack (lwIP) with the overlay interface, and the sockets
// it offers the rest of the program.
//
// The stack holds the node's overlay address (/128) on interface 1, whose wire is the IPv6
// bridge; every destination in 0200::/7 is routed through it, and traffic to the node's own
// address stays inside the stack. Outgoing TCP and UDP connections (DialContext) and TCP
// listeners on the node's address (ListenTCP) are platform::Conn / platform::Listener objects:
// callable from any thread, with deadlines, and a Close that never waits for the network.
//
// lwIP keeps global state, so a process has at most one stack: New succeeds once. The stack lives
// until the process ends; its reader thread ends when the bridge's read fails (the core closed).
//
// Threads: one reader thread feeds packets from the bridge into lwIP; one timer thread drives
// lwIP's timers; one sender thread hands on what those two make lwIP send; the threads that use
// the sockets do lwIP's work for their own calls, sending included. Every lwIP
// call runs under the one core lock (third_party/lwip_port), which is never held while the bridge
// or the core is called: packets lwIP sends are queued under the lock and handed to the bridge
// right after it is released, in order, by whichever thread released it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/conn.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/listener.h"
#include "src/ipv6rwc/ipv6rwc.h"
#include "src/ipv6rwc/node.h"

namespace wayfold::netstack {

// ---- Interface constants ----
inline constexpr int kInterfaceID = 1;
inline constexpr uint16_t kProtocolIPv6 = 0x86DD;
inline constexpr size_t kMaxHeaderLength = 40;
inline constexpr uint16_t kDefaultDialPort = 80;

// ---- Errors ----
const platform::Error& ErrNotSupported();      // "not supported"
const platform::Error& ErrConnRefused();       // "connection refused"
const platform::Error& ErrConnReset();         // "connection reset by peer"
const platform::Error& ErrConnAborted();       // "connection aborted"
const platform::Error& ErrConnTimedOut();      // "connection timed out"
const platform::Error& ErrNoRoute();           // "no route to host"
const platform::Error& ErrAddrInUse();         // "address already in use"
const platform::Error& ErrMessageTooLong();    // "message too long"
const platform::Error& ErrStackExists();       // "one user-space stack per process"

// A datagram socket bound to a port of the node's address, for services that answer many
// peers. Threads and deadlines as for Conn.
class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  // The next datagram (what fits in `buf`) and its sender as "[ip]:port".
  virtual platform::Result<size_t> ReadFrom(std::span<uint8_t> buf, std::string* from) = 0;
  virtual platform::Result<size_t> WriteTo(std::span<const uint8_t> buf, const std::string& to) = 0;
  virtual void SetReadDeadline(platform::MonoTime t) = 0;
  virtual platform::Error Close() = 0;
  virtual std::string LocalAddress() const = 0;
};

// Counters of the interface (read at any time).
struct InterfaceCounters {
  std::atomic<uint64_t> packetsIn{0};      // handed from the bridge to the stack
  std::atomic<uint64_t> packetsOut{0};     // handed from the stack to the bridge
  std::atomic<uint64_t> writeErrors{0};    // refused by the bridge
  std::atomic<uint64_t> noRoute{0};        // destinations outside 0200::/7, dropped
  std::atomic<uint64_t> malformed{0};      // inbound, extension headers past the end, dropped
  std::atomic<uint64_t> acksCoalesced{0};  // pure ACKs folded into a newer one before leaving
};

// lwIP's buffer use, for leak checks: pbufs and segments in use.
struct PoolUse {
  uint64_t heapUsed = 0;   // bytes of lwIP's heap in use (pbufs live there)
  uint64_t tcpSegs = 0;    // TCP segments
  uint64_t tcpPcbs = 0;    // TCP control blocks
  uint64_t udpPcbs = 0;
  uint64_t reassembly = 0; // IPv6 reassembly entries
  uint64_t loopbackQueued = 0;
  bool operator==(const PoolUse&) const = default;
};

struct Options {
  ipv6rwc::Options bridge;
  // Start the reader thread (tests that feed the stack themselves turn it off).
  bool reader = true;
};

class Netstack {
 public:
  // Opens an overlay connection. `network`: "tcp"/"tcp6" (stream) or "udp"/"udp6" (datagram);
  // `address`: "host:port" with an IPv6 literal in brackets ("[200:1234::1]:80"), an empty port
  // meaning 80. `ctx` (may be null) cancels a TCP dial in progress. Errors: the conversion's
  // (wrapped), the stack's (ErrConnRefused, ErrConnTimedOut, ErrNoRoute, ErrCanceled), "not
  // supported" for other networks.
  platform::Result<std::unique_ptr<platform::Conn>> DialContext(
      const std::shared_ptr<platform::Context>& ctx, const std::string& network,
      const std::string& address);
  // Listens for TCP on the node's side: "[ip]:port" or ":port" (any local address).
  platform::Result<std::unique_ptr<platform::Listener>> ListenTCP(const std::string& address);
  // A datagram socket on ":port" or "[ip]:port".
  platform::Result<std::unique_ptr<PacketSocket>> ListenUDP(const std::string& address);

  ipv6rwc::ReadWriteCloser& bridge() { return *rwc_; }
  InterfaceCounters& counters() { return counters_; }
  // The interface's MTU (the bridge's, 1280).
  uint64_t MTU() const { return rwc_->MTU(); }

  // Hands one IPv6 packet to the stack as the reader thread does (tests and the fuzz target).
  void Inject(std::span<const uint8_t> packet);
  // Current lwIP buffer use (runs lwIP's pending loopback work first).
  PoolUse Pools();
  // One line of lwIP's protocol counters (segments sent, retransmitted, dropped...).
  std::string DebugStats();
  // One bracketed line per open TCP connection: its sequence numbers, windows, timers and queues.
  std::string DebugConnections();
  // Test hook: ages IPv6 reassembly until every partly reassembled packet is dropped.
  void TEST_expireReassembly();
  // Test hook: sees every packet from the bridge before the stack does, on the reader thread.
  void TEST_setInboundTap(std::function<void(std::span<const uint8_t>)> tap);

 private:
  friend platform::Result<Netstack*> New(ipv6rwc::Node& node, Options opts);
  Netstack() = default;
  std::unique_ptr<ipv6rwc::ReadWriteCloser> rwc_;
  InterfaceCounters counters_;
};

// Creates the process's stack on `node` (at start-up, the core through coreNode, core_node.h):
// the bridge, interface 1 with the node's address, the
// route, the timer and reader threads. The stack is never destroyed. Fails with ErrStackExists on
// a second call, or "s.NewVelmoraNIC: ..." when the interface cannot be set up.
platform::Result<Netstack*> New(ipv6rwc::Node& node, Options opts = {});

}  // namespace wayfold::netstack
