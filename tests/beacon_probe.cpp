// beacon_probe: watches and floods the multicast discovery group on one interface, for the LAN
// tests.
//
//   beacon_probe watch <ifname> <seconds>
//       joins [ff02::114]:9001 on the interface and prints one line per datagram until the time
//       is up: "<source> <length> <key hex or -> <advertised port>" (the length as sent).
//   beacon_probe flood <ifname> <per second> <seconds> <own key hex>
//       sends malformed beacons to the group at the given rate, cycling through: short, oversized
//       (past the receive buffer), version 0.4, hash length past the end, the node's own key, and
//       a hash of another password; prints the number sent.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/hex.h"
#include "src/multicast/beacon.h"

using namespace wayfold;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: beacon_probe watch <ifname> <seconds>\n"
               "       beacon_probe flood <ifname> <per second> <seconds> <own key hex>\n");
  return 2;
}

sockaddr_in6 groupOn(unsigned ifindex) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(9001);
  inet_pton(AF_INET6, "ff02::114", &sa.sin6_addr);
  sa.sin6_scope_id = ifindex;
  return sa;
}

int watch(const char* ifname, int seconds) {
  const unsigned idx = if_nametoindex(ifname);
  if (idx == 0) return std::perror("if_nametoindex"), 1;
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(9001);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::perror("bind"), 1;
  ipv6_mreq mr{};
  inet_pton(AF_INET6, "ff02::114", &mr.ipv6mr_multiaddr);
  mr.ipv6mr_interface = idx;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mr, sizeof mr) != 0) {
    return std::perror("join"), 1;
  }
  std::printf("watching\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    sockaddr_in6 from{};
    socklen_t fl = sizeof from;
    ssize_t n =
        recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) continue;
    char src[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &from.sin6_addr, src, sizeof src);
    std::string key = "-";
    unsigned port = 0;
    if (n >= 38) {
      key = platform::HexEncode(std::span<const uint8_t>(buf.data() + 4, 32));
      port = (buf[36] << 8) | buf[37];
    }
    std::printf("%s %zd %s %u\n", src, n, key.c_str(), port);
    std::fflush(stdout);
  }
  return 0;
}

int flood(const char* ifname, int rate, int seconds, const char* ownHex) {
  const unsigned idx = if_nametoindex(ifname);
  if (idx == 0) return std::perror("if_nametoindex"), 1;
  std::vector<uint8_t> ownBytes;
  if (platform::HexDecode(ownHex, &ownBytes) || ownBytes.size() != 32) return usage();
  multicast::edPub own{};
  std::copy(ownBytes.begin(), ownBytes.end(), own.begin());
  multicast::edPub stranger{};
  stranger.fill(0x5A);

  auto beacon = [](const multicast::edPub& k, const char* password) {
    multicast::multicastAdvertisement m;
    m.PublicKey = k;
    m.Port = 1;
    auto h = *multicast::keyedHash(k, password);
    m.Hash.assign(h.begin(), h.end());
    return multicast::encodeBeacon(m);
  };
  std::vector<std::vector<uint8_t>> kinds;
  std::vector<uint8_t> good = beacon(stranger, "");
  kinds.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 39));  // short
  std::vector<uint8_t> big = good;  // hash declared past the 2048-byte receive buffer
  big.resize(4000, 0xEE);
  big[38] = static_cast<uint8_t>((4000 - 40) >> 8);
  big[39] = static_cast<uint8_t>(4000 - 40);
  kinds.push_back(big);
  std::vector<uint8_t> old = good;  // version 0.4
  old[3] = 4;
  kinds.push_back(old);
  std::vector<uint8_t> past = good;  // hash length past the end
  past[39] = 200;
  kinds.push_back(past);
  kinds.push_back(beacon(own, ""));              // the node's own key
  kinds.push_back(beacon(stranger, "another"));  // another password

  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  int hops = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  int loop = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in6 to = groupOn(idx);
  const auto start = std::chrono::steady_clock::now();
  const long total = static_cast<long>(rate) * seconds;
  long sent = 0;
  for (long i = 0; i < total; i++) {
    // Paced: datagram i leaves at start + i / rate.
    const auto due = start + std::chrono::microseconds(i * 1000000L / rate);
    std::this_thread::sleep_until(due);
    const auto& b = kinds[static_cast<size_t>(i) % kinds.size()];
    if (sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
      sent++;
    }
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %ld in %.2f s\n", sent, took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "watch" && argc == 4) return watch(argv[2], std::atoi(argv[3]));
  if (mode == "flood" && argc == 6) {
    return flood(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  return usage();
}
