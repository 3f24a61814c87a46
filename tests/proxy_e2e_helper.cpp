// Helper of the proxy end-to-end test and benchmark: local services, and SOCKS5 clients that do
// what curl cannot.
//
//   proxy_e2e_helper serve PORTS_FILE BODY_FILE BODY_BYTES
//       HTTP (any path: BODY_FILE's bytes; a path containing "/small": its first MiB), echo,
//       answer-after-end, a bulk source and a refused port on 127.0.0.1; writes "NAME=PORT" lines
//       to PORTS_FILE once all are up, then serves until killed.
//   proxy_e2e_helper freeport            prints a TCP port of 127.0.0.1 that is free now
//   proxy_e2e_helper halfclose SOCKS HOST PORT BYTES
//       through SOCKS to HOST:PORT, sends BYTES bytes, ends its writing side, prints the answer
//   proxy_e2e_helper hold SOCKS HOST PORT
//       through SOCKS to HOST:PORT, then sends nothing and waits until killed (or closed)
//   proxy_e2e_helper bulk SOCKS HOST PORT BYTES     asks the bulk source for BYTES bytes; prints
//       MiB/s
//   proxy_e2e_helper rr SOCKS HOST PORT COUNT      64-byte request/answer COUNT times on one
//       connection (to an echo service); prints the mean round trip in microseconds
//   proxy_e2e_helper crr SOCKS HOST PORT COUNT     COUNT times: connect, 64 bytes, answer, close;
//       prints the mean time of one in microseconds
// A SOCKS argument of "-" connects to HOST:PORT directly.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn.h"
#include "platform/hostport.h"
#include "platform/listener.h"
#include "platform/net_testing.h"

using namespace wayfold::platform;
using namespace wayfold::platform::testing;

namespace {

int freePort() {
  auto l = ListenTCP("127.0.0.1:0");
  if (!l.ok()) return -1;
  const std::string a = l.value->Addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Opens a connection to host:port through the SOCKS5 proxy `socks` (domain-name request).
std::unique_ptr<Conn> viaSOCKS(const std::string& socks, const std::string& host, int port) {
  if (socks == "-") {
    auto c = DialTCP(JoinHostPort(host, std::to_string(port)));
    if (!c.ok()) std::cerr << c.err.text() << "\n";
    return std::move(c.value);
  }
  auto c = DialTCP(socks);
  if (!c.ok()) {
    std::cerr << "socks: " << c.err.text() << "\n";
    return nullptr;
  }
  std::vector<std::uint8_t> hello{5, 1, 0};
  std::vector<std::uint8_t> req;
  req.reserve(7 + host.size());
  for (const std::uint8_t b : {5, 1, 0, 3}) req.push_back(b);
  req.push_back(std::uint8_t(host.size()));
  for (const char ch : host) req.push_back(std::uint8_t(ch));
  req.push_back(std::uint8_t(port >> 8));
  req.push_back(std::uint8_t(port));
  std::uint8_t ans[2];
  if (c.value->Write(hello).err || ReadFull(*c.value, ans) || ans[1] != 0) return nullptr;
  if (c.value->Write(req).err) return nullptr;
  std::uint8_t head[5];
  if (ReadFull(*c.value, head) || head[1] != 0) {
    std::cerr << "socks: reply " << int(head[1]) << "\n";
    return nullptr;
  }
  // The rest of the bound address.
  std::size_t rest = head[3] == 1 ? 4 + 2 - 1 : head[3] == 4 ? 16 + 2 - 1 : head[4] + 2;
  std::vector<std::uint8_t> tail(rest);
  if (ReadFull(*c.value, tail)) return nullptr;
  return std::move(c.value);
}

int serve(const std::string& portsFile, const std::string& bodyFile, std::size_t n) {
  auto body = std::make_shared<const std::string>(Pattern(n, 42));
  {
    std::ofstream f(bodyFile, std::ios::binary);
    f << *body;
  }
  auto small =
      std::make_shared<const std::string>(body->substr(0, std::min(n, std::size_t(1) << 20)));
  TestService http([&](Conn& c) {
    // The request line decides which body is sent.
    std::string req;
    std::vector<std::uint8_t> buf(4096);
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      Result<std::size_t> r = c.Read(buf);
      req.append(reinterpret_cast<const char*>(buf.data()), r.value);
      if (r.err) return;
    }
    const std::string& b =
        req.substr(0, req.find("\r\n")).find("/small") != std::string::npos ? *small : *body;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
                             "\r\nConnection: close\r\n\r\n";
    if (c.Write(Bytes(head)).err) return;
    c.Write(Bytes(b));
  });
  TestService echo(EchoHandler);
  TestService after(AnswerAfterEnd("the whole answer\n"));
  // Bulk source: reads a decimal byte count and a line feed, then sends that many bytes.
  TestService source([](Conn& c) {
    std::string line;
    std::uint8_t ch;
    while (line.size() < 32 && c.Read(std::span(&ch, 1)).ok() && ch != '\n') line += char(ch);
    std::uint64_t left = std::strtoull(line.c_str(), nullptr, 10);
    std::vector<std::uint8_t> buf(65536, 0x5a);
    while (left > 0) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(left, buf.size()));
      if (c.Write(std::span(buf.data(), n)).err) return;
      left -= n;
    }
    c.CloseWrite();
    ReadAll(c);
  });
  const int refused = freePort();
  if (!http.ok() || !echo.ok() || !after.ok() || !source.ok() || refused < 0) return 1;
  {
    std::ofstream f(portsFile + ".tmp");
    f << "HTTP=" << http.Port() << "\nECHO=" << echo.Port() << "\nAFTER=" << after.Port()
      << "\nREFUSED=" << refused << "\nSOURCE=" << source.Port() << "\n";
  }
  std::rename((portsFile + ".tmp").c_str(), portsFile.c_str());
  for (;;) ::pause();
}

double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv, argv + argc);
  if (a.size() == 5 && a[1] == "serve") return serve(a[2], a[3], std::stoull(a[4]));
  if (a.size() == 2 && a[1] == "freeport") {
    std::cout << freePort() << "\n";
    return 0;
  }
  if (a.size() == 6 && a[1] == "halfclose") {
    auto c = viaSOCKS(a[2], a[3], std::stoi(a[4]));
    if (!c) return 1;
    if (c->Write(Bytes(Pattern(std::stoull(a[5]), 7))).err || c->CloseWrite()) return 1;
    std::cout << ReadAll(*c);
    return 0;
  }
  if (a.size() == 5 && a[1] == "hold") {
    auto c = viaSOCKS(a[2], a[3], std::stoi(a[4]));
    if (!c) return 1;
    std::cout << "holding" << std::endl;
    ReadAll(*c);
    return 0;
  }
  if (a.size() == 6 && a[1] == "bulk") {
    auto c = viaSOCKS(a[2], a[3], std::stoi(a[4]));
    if (!c) return 1;
    const std::uint64_t want = std::stoull(a[5]);
    const auto t0 = std::chrono::steady_clock::now();
    if (c->Write(Bytes(a[5] + "\n")).err) return 1;
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t got = 0;
    for (;;) {
      Result<std::size_t> r = c->Read(buf);
      got += r.value;
      if (r.err) break;
    }
    const double s = micros(std::chrono::steady_clock::now() - t0) / 1e6;
    if (got != want) {
      std::cerr << "bulk: got " << got << " of " << want << " bytes\n";
      return 1;
    }
    std::printf("%.1f\n", double(got) / (1 << 20) / s);
    return 0;
  }
  if (a.size() == 6 && (a[1] == "rr" || a[1] == "crr")) {
    const int count = std::stoi(a[5]);
    const std::string msg = Pattern(64, 3);
    std::uint8_t back[64];
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<Conn> c;
    for (int i = 0; i < count; ++i) {
      if (!c) c = viaSOCKS(a[2], a[3], std::stoi(a[4]));
      if (!c || c->Write(Bytes(msg)).err || ReadFull(*c, back)) return 1;
      if (a[1] == "crr") c.reset();
    }
    std::printf("%.1f\n", micros(std::chrono::steady_clock::now() - t0) / count);
    return 0;
  }
  std::cerr << "usage: see the top of proxy_e2e_helper.cpp\n";
  return 2;
}
