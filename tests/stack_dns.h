// StackDNS: a DNS responder on port 53 of a user-space stack, UDP and TCP, answering from a
// types::testing::DNSResponder table (answers longer than 512 bytes go over UDP truncated, so a
// client asks again over TCP). For tests that resolve names over the overlay.
//
// Threads: one serves UDP, one accepts TCP connections and serves each in turn. `onQuery` (may
// be empty) is called on those threads with "udp" or "tcp" for each query. The destructor closes
// both sockets and joins the threads; the table must outlive the responder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn.h"
#include "platform/listener.h"
#include "src/netstack/netstack.h"
#include "src/types/dns_testing.h"

namespace wayfold::tests {

class StackDNS {
 public:
  StackDNS(netstack::Netstack& ns, types::testing::DNSResponder& table,
           std::function<void(const char* transport)> onQuery = {})
      : table_(table), onQuery_(std::move(onQuery)) {
    auto u = ns.ListenUDP(":53");
    auto t = ns.ListenTCP(":53");
    if (!u.ok() || !t.ok()) {
      err = !u.ok() ? u.err : t.err;
      return;
    }
    udp_ = std::move(u.value);
    tcp_ = std::shared_ptr<platform::Listener>(std::move(t.value));
    udpThread_ = std::thread([this] { serveUDP(); });
    tcpThread_ = std::thread([this] { serveTCP(); });
  }
  ~StackDNS() {
    if (udp_) udp_->Close();
    if (tcp_) tcp_->Close();
    if (udpThread_.joinable()) udpThread_.join();
    if (tcpThread_.joinable()) tcpThread_.join();
  }
  StackDNS(const StackDNS&) = delete;
  StackDNS& operator=(const StackDNS&) = delete;

  platform::Error err;  // why the responder could not listen (nothing is served then)
  std::atomic<int> udpQueries{0}, tcpQueries{0};

 private:
  void serveUDP() {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      std::string from;
      auto r = udp_->ReadFrom(buf, &from);
      if (r.err) {
        if (r.err.Is(platform::ErrTimeout())) continue;
        return;
      }
      udpQueries++;
      if (onQuery_) onQuery_("udp");
      auto a = types::testing::DNSResponder::ForUDP(
          table_.Answer({buf.begin(), buf.begin() + std::ptrdiff_t(r.value)}));
      if (!a.empty()) udp_->WriteTo(a, from);
    }
  }
  void serveTCP() {
    for (;;) {
      auto c = tcp_->Accept();
      if (!c.ok()) return;
      std::uint8_t len[2];
      std::vector<std::uint8_t> q;
      while (!platform::ReadFull(*c.value, len)) {
        q.resize(std::size_t(len[0] << 8 | len[1]));
        if (platform::ReadFull(*c.value, q)) break;
        tcpQueries++;
        if (onQuery_) onQuery_("tcp");
        auto a = table_.Answer(q);
        std::vector<std::uint8_t> framed{std::uint8_t(a.size() >> 8), std::uint8_t(a.size())};
        framed.insert(framed.end(), a.begin(), a.end());
        if (c.value->Write(framed).err) break;
      }
    }
  }

  types::testing::DNSResponder& table_;
  std::function<void(const char*)> onQuery_;
  std::unique_ptr<netstack::PacketSocket> udp_;
  std::shared_ptr<platform::Listener> tcp_;
  std::thread udpThread_, tcpThread_;
};

}  // namespace wayfold::tests
