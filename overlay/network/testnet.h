// In-process networks for tests and benchmarks: routing cores joined by socket pairs, each link
// end run by HandleConn on its own thread. Not part of the routing layer's interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "overlay/network/crypto.h"
#include "overlay/network/packetconn.h"
#include "overlay/network/router.h"
#include "platform/conn.h"

namespace wayfold::overlay::network::testing {

// Ends the process with `what` and `err` on standard error: the harness could not make a link
// (out of descriptors, say), and a network with a missing link would only mislead.
[[noreturn]] inline void linkFailed(const char* what, const platform::Error& err) {
  std::fprintf(stderr, "testNet: %s: %s\n", what, err.text().c_str());
  std::fflush(nullptr);
  std::exit(1);
}

// Polls `cond` until it holds or `timeout` passes.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts the bytes written through a Conn (control traffic figures for benchmarks), optionally
// into a second counter too (per link), and can hold writes back while paused (a test that must
// keep a node's answers from arriving for a while).
class countingConn : public platform::Conn {
 public:
  countingConn(std::unique_ptr<platform::Conn> c, std::shared_ptr<std::atomic<uint64_t>> n,
               std::shared_ptr<std::atomic<uint64_t>> n2 = nullptr)
      : c_(std::move(c)), n_(std::move(n)), n2_(std::move(n2)) {}
  platform::Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  platform::Result<size_t> Write(std::span<const uint8_t> b) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return !paused_ || closed_; });
    }
    auto r = c_->Write(b);
    *n_ += r.value;
    if (n2_) *n2_ += r.value;
    return r;
  }
  platform::Error Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return c_->Close();
  }
  void SetReadDeadline(platform::MonoTime t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(platform::MonoTime t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddress() const override { return c_->LocalAddress(); }
  std::string RemoteAddress() const override { return c_->RemoteAddress(); }
  // While paused, writes wait (until resumed or closed).
  void pause(bool on) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      paused_ = on;
    }
    cv_.notify_all();
  }

 private:
  std::unique_ptr<platform::Conn> c_;
  std::shared_ptr<std::atomic<uint64_t>> n_;
  std::shared_ptr<std::atomic<uint64_t>> n2_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool closed_ = false;
};

class testNet {
 public:
  struct node {
    privateKey key{};
    publicKey pub{};
    std::unique_ptr<PacketConn> pc;
    std::shared_ptr<std::atomic<uint64_t>> sent = std::make_shared<std::atomic<uint64_t>>(0);
  };
  struct link {
    size_t a = 0, b = 0;
    std::shared_ptr<countingConn> ca, cb;
    // Bytes written on this link, both directions.
    std::shared_ptr<std::atomic<uint64_t>> bytes = std::make_shared<std::atomic<uint64_t>>(0);
    std::thread ta, tb;
    platform::Error ea, eb;
    bool cut = false;
  };

  explicit testNet(std::vector<Option> opts = {}) : opts_(std::move(opts)) {}
  ~testNet() {
    for (auto& n : nodes_) n.pc->Close();
    for (auto& l : links_) join(*l);
    nodes_.clear();
  }

  // Adds `n` nodes with fresh keys; returns the index of the first.
  size_t addNodes(size_t n) {
    size_t first = nodes_.size();
    for (size_t i = 0; i < n; ++i) {
      node nd;
      nd.key = newPrivateKey();
      nd.pub = publicOf(nd.key);
      nd.pc = NewPacketConn(nd.key, opts_).value;
      nodes_.push_back(std::move(nd));
    }
    return first;
  }

  // Joins nodes first .. first+n-1 in a line.
  void connectLine(size_t first, size_t n) {
    for (size_t i = first; i + 1 < first + n; ++i) connect(i, i + 1);
  }

  // Joins nodes a and b; fails when the link's connections cannot be made.
  platform::Result<link*> tryConnect(size_t a, size_t b, uint8_t prioA = 0, uint8_t prioB = 0) {
    auto sp = platform::SocketPair();
    if (!sp.ok()) return {nullptr, sp.err};
    auto& [x, y] = sp.value;
    auto l = std::make_unique<link>();
    l->a = a;
    l->b = b;
    l->ca = std::make_shared<countingConn>(std::move(x), nodes_[a].sent, l->bytes);
    l->cb = std::make_shared<countingConn>(std::move(y), nodes_[b].sent, l->bytes);
    link* lp = l.get();
    PacketConn* pa = nodes_[a].pc.get();
    PacketConn* pb = nodes_[b].pc.get();
    publicKey ka = nodes_[a].pub, kb = nodes_[b].pub;
    lp->ta = std::thread([lp, pa, kb, prioA] { lp->ea = pa->HandleConn(kb, lp->ca, prioA); });
    lp->tb = std::thread([lp, pb, ka, prioB] { lp->eb = pb->HandleConn(ka, lp->cb, prioB); });
    links_.push_back(std::move(l));
    return {lp, {}};
  }

  // Joins nodes a and b, or ends the process with the reason it could not.
  link& connect(size_t a, size_t b, uint8_t prioA = 0, uint8_t prioB = 0) {
    auto l = tryConnect(a, b, prioA, prioB);
    if (!l.ok()) linkFailed("connect", l.err);
    return *l.value;
  }

  void cut(link& l) {
    l.ca->Close();
    l.cb->Close();
    join(l);
    l.cut = true;
  }

  // Cuts every link that touches node `i`.
  void isolate(size_t i) {
    for (auto& l : links_) {
      if (!l->cut && (l->a == i || l->b == i)) cut(*l);
    }
  }

  node& at(size_t i) { return nodes_[i]; }
  size_t size() const { return nodes_.size(); }
  std::vector<std::unique_ptr<link>>& links() { return links_; }

  // Index of the lowest key among `members`.
  size_t lowest(const std::vector<size_t>& members) const {
    size_t best = members.front();
    for (size_t i : members) {
      if (less(nodes_[i].pub, nodes_[best].pub)) best = i;
    }
    return best;
  }

  std::vector<size_t> all() const {
    std::vector<size_t> v(nodes_.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
  }

  // Whether every node in `members` has the root `members`' lowest key and coordinates equal to
  // its parent's plus the port its parent knows it by.
  bool converged(const std::vector<size_t>& members) {
    const publicKey root = nodes_[lowest(members)].pub;
    std::map<publicKey, std::pair<publicKey, peerPath>> views;
    for (size_t i : members) {
      auto v = nodes_[i].pc->TEST_core()->router_->TEST_rootAndPath();
      if (v.first != root) return false;
      views[nodes_[i].pub] = v;
    }
    for (size_t i : members) {
      router& r = *nodes_[i].pc->TEST_core()->router_;
      auto info = r.TEST_info(nodes_[i].pub);
      if (!info) return false;
      const peerPath& mine = views[nodes_[i].pub].second;
      if (nodes_[i].pub == root) {
        if (!mine.empty() || info->parent != root) return false;
        continue;
      }
      auto pit = views.find(info->parent);
      if (pit == views.end()) return false;
      peerPath want = pit->second.second;
      want.push_back(info->port);
      if (mine != want) return false;
    }
    return true;
  }

 private:
  static void join(link& l) {
    if (l.ta.joinable()) l.ta.join();
    if (l.tb.joinable()) l.tb.join();
  }

  std::vector<Option> opts_;
  std::vector<node> nodes_;
  std::vector<std::unique_ptr<link>> links_;
};

// A random connected graph: a random spanning tree plus `extra` random edges.
// Records the keys a node's path notification reports. Declare it before the network that uses
// its option(), so that it outlives the nodes.
class notifyLog {
 public:
  Option option() {
    return WithPathNotify([this](const publicKey& k) {
      std::lock_guard<std::mutex> lock(mu_);
      keys_.push_back(k);
    });
  }
  std::vector<publicKey> keys() const {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_;
  }
  size_t count(const publicKey& k) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(keys_.begin(), keys_.end(), k));
  }

 private:
  mutable std::mutex mu_;
  std::vector<publicKey> keys_;
};

// An announcement for `node` under `parent`, signed by both.
inline routerAnnounce signedAnnounce(const privateKey& node, const privateKey& parent, uint64_t seq,
                                     uint64_t nonce, uint64_t port) {
  routerAnnounce a;
  a.key = publicOf(node);
  a.parent = publicOf(parent);
  a.seq = seq;
  a.nonce = nonce;
  a.port = port;
  auto bs = routerSigBytes(a.key, a.parent, seq, nonce, port);
  a.psig = sign(parent, bs);
  a.sig = sign(node, bs);
  return a;
}

inline std::vector<std::pair<size_t, size_t>> randomGraph(size_t n, size_t extra, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<size_t, size_t>> edges;
  std::set<std::pair<size_t, size_t>> seen;
  for (size_t i = 1; i < n; ++i) {
    size_t j = std::uniform_int_distribution<size_t>(0, i - 1)(rng);
    edges.emplace_back(j, i);
    seen.insert({j, i});
  }
  while (extra > 0 && n > 2) {
    size_t a = std::uniform_int_distribution<size_t>(0, n - 1)(rng);
    size_t b = std::uniform_int_distribution<size_t>(0, n - 1)(rng);
    if (a == b) continue;
    auto e = std::minmax(a, b);
    if (!seen.insert({e.first, e.second}).second) continue;
    edges.emplace_back(e.first, e.second);
    --extra;
  }
  return edges;
}

// Hop diameter of an undirected graph (breadth-first from every node).
inline size_t graphDiameter(size_t n, const std::vector<std::pair<size_t, size_t>>& edges) {
  std::vector<std::vector<size_t>> adj(n);
  for (auto [a, b] : edges) {
    adj[a].push_back(b);
    adj[b].push_back(a);
  }
  size_t best = 0;
  for (size_t s = 0; s < n; ++s) {
    std::vector<size_t> dist(n, SIZE_MAX);
    std::vector<size_t> q = {s};
    dist[s] = 0;
    for (size_t h = 0; h < q.size(); ++h) {
      for (size_t v : adj[q[h]]) {
        if (dist[v] == SIZE_MAX) {
          dist[v] = dist[q[h]] + 1;
          q.push_back(v);
        }
      }
    }
    for (size_t d : dist) best = std::max(best, d == SIZE_MAX ? 0 : d);
  }
  return best;
}

inline std::vector<uint8_t> frame(wirePacketType type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  wireAppendUint(out, body.size() + 1);
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<uint8_t> emptyBloomBody() {
  std::vector<uint8_t> b(32, 0x00);
  std::fill(b.begin(), b.begin() + 16, 0xff);
  return b;
}

// The neighbour's end of one link into a node.
class rawLink {
 public:
  rawLink(PacketConn* pc, const publicKey& key, uint8_t prio = 0) : key_(key) {
    auto sp = platform::SocketPair();
    if (!sp.ok()) linkFailed("raw link", sp.err);
    mine_ = std::move(sp.value.first);
    theirs_ = std::shared_ptr<platform::Conn>(std::move(sp.value.second));
    thread_ = std::thread([this, pc, prio] {
      err_ = pc->HandleConn(key_, theirs_, prio);
      ended_.Raise();
    });
  }
  ~rawLink() {
    mine_->Close();
    thread_.join();
  }

  bool write(const std::vector<uint8_t>& b) { return mine_->Write(b).ok(); }

  // Waits until the node has handled every frame written so far, as far as its router: a datagram
  // for the node itself follows them on the link and through the router, and once `pc` (whose
  // reads nobody else takes meanwhile) hands it out, the frames before it have been handled too.
  // Datagrams that were waiting in `pc` are skipped.
  bool settle(PacketConn& pc, const publicKey& nodeKey) {
    static std::atomic<uint64_t> nextMark{1};
    const uint64_t mark = nextMark++;
    trafficPtr t = allocTraffic();
    t->source = key_;
    t->dest = nodeKey;
    t->watermark = ~uint64_t(0);
    std::vector<uint8_t> payload(8);
    for (int i = 0; i < 8; ++i) payload[size_t(i)] = uint8_t(mark >> (8 * i));
    t->setPayload(payload);
    std::vector<uint8_t> body;
    t->encode(body);
    if (!write(frame(wireTraffic, body))) return false;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pc.SetReadDeadline(platform::MonoNow() + std::chrono::seconds(20));
      auto r = pc.ReadFrom(buf, nullptr);
      if (!r.ok()) return false;
      if (r.value == 8 && std::equal(payload.begin(), payload.end(), buf.begin())) return true;
    }
  }

  // The next frame (type byte and body), or nullopt when none arrives within `timeout`.
  std::optional<std::pair<wirePacketType, std::vector<uint8_t>>> readFrame(
      platform::Duration timeout) {
    mine_->SetReadDeadline(platform::MonoNow() + timeout);
    uint64_t len = 0;
    unsigned shift = 0;
    for (;;) {
      uint8_t b;
      if (platform::ReadFull(*mine_, std::span<uint8_t>(&b, 1))) return std::nullopt;
      len |= uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (b < 0x80) break;
    }
    std::vector<uint8_t> content(len);
    if (len && platform::ReadFull(*mine_, content)) return std::nullopt;
    lastRaw_.clear();
    wireAppendUint(lastRaw_, len);
    lastRaw_.insert(lastRaw_.end(), content.begin(), content.end());
    if (content.empty()) return std::make_pair(wirePacketType(0xff), std::vector<uint8_t>{});
    return std::make_pair(content[0], std::vector<uint8_t>(content.begin() + 1, content.end()));
  }

  // Reads frames until none arrives for `quiet`.
  void drain(platform::Duration quiet) {
    while (readFrame(quiet)) {
    }
  }

  bool waitEnd(platform::Duration d) { return ended_.WaitFor(d); }
  const publicKey& key() const { return key_; }
  const platform::Error& err() const { return err_; }
  const std::vector<uint8_t>& lastRaw() const { return lastRaw_; }

 private:
  publicKey key_;
  std::unique_ptr<platform::Conn> mine_;
  std::shared_ptr<platform::Conn> theirs_;
  std::thread thread_;
  platform::Error err_;
  platform::Signal ended_;
  std::vector<uint8_t> lastRaw_;
};

}  // namespace wayfold::overlay::network::testing
