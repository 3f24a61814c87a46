// A tiny DNS responder on 127.0.0.1 for tests: UDP and TCP on one port, AAAA answers from a table.
// Answers longer than 512 bytes are sent over UDP as truncated (no records, TC set), so a client
// must ask again over TCP. Not part of the resolver.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_testing.h"

namespace wayfold::types::testing {

class DNSResponder {
 public:
  using IP6 = std::array<std::uint8_t, 16>;
  // `aaaa`: lower-case name -> addresses; `aOnly`: names that have only an IPv4 record;
  // `silent`: names never answered. Every other name is NXDOMAIN.
  DNSResponder(std::map<std::string, std::vector<IP6>> aaaa, std::vector<std::string> aOnly = {},
               std::vector<std::string> silent = {})
      : aaaa_(std::move(aaaa)), aOnly_(std::move(aOnly)), silent_(std::move(silent)) {
    for (int attempt = 0; attempt < 20 && !tcp_; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t l = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &l);
      port_ = ntohs(a.sin_port);
      tcp_ = std::make_unique<platform::testing::TestService>(
          [this](platform::Conn& c) { serveTCP(c); }, "127.0.0.1:" + std::to_string(port_));
      if (!tcp_->ok()) {
        tcp_.reset();
        ::close(udp_);
      }
    }
    timeval tv{0, 50000};
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    udpThread_ = std::thread([this] { serveUDP(); });
  }
  ~DNSResponder() {
    stop_ = true;
    udpThread_.join();
    tcp_.reset();
    ::close(udp_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int UDPQueries() const { return udpQueries_; }
  int TCPQueries() const { return tcpQueries_; }

  // The answer to one query from the table (empty: none), for responders on other sockets.
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& q) { return answer(q); }
  // The UDP form of an answer: truncated (no records, TC set) when longer than 512 bytes.
  static std::vector<std::uint8_t> ForUDP(std::vector<std::uint8_t> a) {
    if (a.size() > 512) {
      a.resize(questionEnd(a));
      a[2] |= 0x02;
      a[6] = a[7] = 0;
    }
    return a;
  }

 private:
  // The answer to one query, or empty for none.
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& q) {
    if (q.size() < 12) return {};
    std::size_t at = 12;
    std::string name;
    while (at < q.size() && q[at] != 0) {
      const std::size_t n = q[at];
      if (at + 1 + n > q.size()) return {};
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < n; ++i) name += char(std::tolower(q[at + 1 + i]));
      at += 1 + n;
    }
    at += 1;
    if (at + 4 > q.size()) return {};
    const int qtype = q[at] << 8 | q[at + 1];
    const std::size_t qend = at + 4;
    if (std::find(silent_.begin(), silent_.end(), name) != silent_.end()) return {};
    std::vector<std::uint8_t> out(q.begin(), q.begin() + std::ptrdiff_t(qend));
    out[2] = 0x81;  // QR, RD
    out[3] = 0x80;  // RA, NOERROR
    out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
    auto put = [&](int type, const std::uint8_t* rd, int len) {
      const std::uint8_t rr[] = {
          0xc0, 0x0c, std::uint8_t(type >> 8), std::uint8_t(type), 0, 1, 0, 0, 0,
          60,   0,    std::uint8_t(len)};
      out.insert(out.end(), rr, rr + sizeof rr);
      out.insert(out.end(), rd, rd + len);
      out[7]++;
    };
    if (auto it = aaaa_.find(name); it != aaaa_.end()) {
      if (qtype == 28) {
        for (const IP6& ip : it->second) put(28, ip.data(), 16);
      }
    } else if (std::find(aOnly_.begin(), aOnly_.end(), name) != aOnly_.end()) {
      const std::uint8_t v4[4] = {192, 0, 2, 7};
      put(1, v4, 4);
    } else {
      out[3] = 0x83;  // NXDOMAIN
    }
    return out;
  }

  static std::size_t questionEnd(const std::vector<std::uint8_t>& m) {
    std::size_t at = 12;
    while (at < m.size() && m[at] != 0) at += 1 + m[at];
    return std::min(m.size(), at + 5);
  }

  void serveUDP() {
    std::vector<std::uint8_t> buf(2048);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n =
          ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      udpQueries_++;
      std::vector<std::uint8_t> a = answer({buf.begin(), buf.begin() + n});
      if (a.empty()) continue;
      a = ForUDP(std::move(a));
      ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  void serveTCP(platform::Conn& c) {
    for (;;) {
      std::uint8_t len[2];
      if (platform::ReadFull(c, len)) return;
      std::vector<std::uint8_t> q(std::size_t(len[0] << 8 | len[1]));
      if (platform::ReadFull(c, q)) return;
      tcpQueries_++;
      std::vector<std::uint8_t> a = answer(q);
      if (a.empty()) continue;
      std::vector<std::uint8_t> framed{std::uint8_t(a.size() >> 8), std::uint8_t(a.size())};
      framed.insert(framed.end(), a.begin(), a.end());
      if (c.Write(framed).err) return;
    }
  }

  std::map<std::string, std::vector<IP6>> aaaa_;
  std::vector<std::string> aOnly_, silent_;
  int udp_ = -1;
  int port_ = 0;
  std::unique_ptr<platform::testing::TestService> tcp_;
  std::thread udpThread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> udpQueries_{0}, tcpQueries_{0};
};

}  // namespace wayfold::types::testing
