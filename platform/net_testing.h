// Test helpers: small TCP services on loopback (echo, answer after the request's end, HTTP) and a
// few byte helpers. For tests only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn.h"
#include "platform/listener.h"
#include "platform/logger.h"

namespace wayfold::platform::testing {

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream (or an error, or `limit` bytes).
inline std::string ReadAll(Conn& c, std::size_t limit = std::size_t(1) << 30) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  while (out.size() < limit) {
    Result<std::size_t> r = c.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.value);
    if (r.err) break;
  }
  return out;
}

// Deterministic bytes that are not a short repeated pattern.
inline std::string Pattern(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}

// A TCP service on 127.0.0.1 that runs `handler` on a thread per connection.
class TestService {
 public:
  using Handler = std::function<void(Conn&)>;
  explicit TestService(Handler h, const std::string& at = "127.0.0.1:0") : handler_(std::move(h)) {
    Result<std::unique_ptr<Listener>> l = ListenTCP(at);
    if (!l.ok()) return;
    l_ = std::move(l.value);
    acceptor_ = std::thread([this] {
      for (;;) {
        Result<std::unique_ptr<Conn>> c = l_->Accept();
        if (!c.ok()) return;
        std::shared_ptr<Conn> sc(std::move(c.value));
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(sc);
        accepted_++;
        threads_.emplace_back([this, sc] {
          handler_(*sc);
          sc->Close();
        });
      }
    });
  }
  ~TestService() { Stop(); }
  void Stop() {
    if (!l_) return;
    l_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& c : conns_) c->Close();
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  bool ok() const { return l_ != nullptr; }
  std::string Addr() const { return l_->Addr(); }
  int Port() const {
    const std::string a = l_->Addr();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  int Accepted() const { return accepted_.load(); }

 private:
  Handler handler_;
  std::unique_ptr<Listener> l_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
};

// Echoes until the client's end, then ends its own side.
inline void EchoHandler(Conn& c) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    Result<std::size_t> r = c.Read(buf);
    if (r.value > 0 && c.Write(std::span<const std::uint8_t>(buf.data(), r.value)).err) return;
    if (r.err) break;
  }
  c.CloseWrite();
  ReadAll(c);
}

// Reads the whole request up to the client's end, then answers "got <n> bytes" and `tail`.
inline TestService::Handler AnswerAfterEnd(std::string tail) {
  return [tail](Conn& c) {
    const std::string req = ReadAll(c);
    const std::string answer = "got " + std::to_string(req.size()) + " bytes\n" + tail;
    c.Write(Bytes(answer));
  };
}

// A minimal HTTP/1.1 server: any request is answered with `body` and the connection closed.
inline TestService::Handler HTTPHandler(std::shared_ptr<const std::string> body) {
  return [body](Conn& c) {
    std::string req;
    std::vector<std::uint8_t> buf(4096);
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      Result<std::size_t> r = c.Read(buf);
      req.append(reinterpret_cast<const char*>(buf.data()), r.value);
      if (r.err) return;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n";
    if (c.Write(Bytes(head)).err) return;
    c.Write(Bytes(*body));
  };
}

// A logger that keeps every line (all levels enabled).
class RecordingLogger final : public Logger {
 public:
  void Write(LogLevel, std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
  }
  bool Enabled(LogLevel) const override { return true; }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  int Count(std::string_view part) const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace wayfold::platform::testing
