// The bridge's flows:
//   Write: check version and length, source (our address or subnet), destination kind; a known
//     destination's packet goes to its key, an unknown one's is held (replacing an earlier one)
//     and a lookup of the destination's partial key goes out.
//   update (path notification, or a payload read from a key): learn the key, take the packets
//     held for its address and subnet, send them.
//   Read (and the packet sink, for payloads the core hands over on its own thread): one core
//     payload; drop what is not IPv6; answer oversized packets with Packet Too Big; drop what
//     is not for us; learn the sender; drop a source that is not the sender's.
// Timers: one per learned key and one per held packet, each firing `timeout` after its entry's
// last use. A use only moves the entry's deadline; the timer, when it fires, re-arms for what is
// left, so a packet costs no timer operation.
#include "src/ipv6rwc/ipv6rwc.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/timer.h"

namespace wayfold::ipv6rwc {

using platform::Error;
using platform::MonoNow;
using platform::MonoTime;
using platform::Result;

namespace {

const Error& errNotIPv6() {
  static const Error e = Error::New("not an IPv6 packet");
  return e;
}
const Error& errInvalidDestination() {
  static const Error e = Error::New("invalid destination address");
  return e;
}

IPv6Address ipAt(std::span<const uint8_t> p, size_t off) {
  IPv6Address a;
  std::memcpy(a.data(), p.data() + off, 16);
  return a;
}
address::Address addressAt(std::span<const uint8_t> p, size_t off) {
  address::Address a;
  std::memcpy(a.bytes.data(), p.data() + off, address::kAddressSize);
  return a;
}
address::Subnet subnetAt(std::span<const uint8_t> p, size_t off) {
  address::Subnet s;
  std::memcpy(s.bytes.data(), p.data() + off, address::kSubnetSize);
  return s;
}

}  // namespace

struct keyInfo {
  Key key{};
  address::Address address;
  address::Subnet subnet;
  overlay::types::Addr addr;  // the key as the core takes it, built once
  MonoTime deadline{};
  bool armed = false;
  std::shared_ptr<platform::Timer> timer;
};

struct buffer {
  std::vector<uint8_t> packet;
  MonoTime deadline{};
  bool armed = false;
  std::shared_ptr<platform::Timer> timer;
};

struct ReadWriteCloser::state : std::enable_shared_from_this<state> {
  Node* node = nullptr;
  address::Address address;
  address::Subnet subnet;
  platform::Duration timeout{};

  std::atomic<uint64_t> straight{0};  // Counters::straight, outside the lock
  mutable std::mutex mu;
  std::map<Key, std::shared_ptr<keyInfo>> keyToInfo;
  std::map<address::Address, std::shared_ptr<keyInfo>> addrToInfo;
  std::map<address::Address, std::shared_ptr<buffer>> addrBuffer;
  std::map<address::Subnet, std::shared_ptr<keyInfo>> subnetToInfo;
  std::map<address::Subnet, std::shared_ptr<buffer>> subnetBuffer;
  uint64_t mtu = kBridgeMTU;
  Counters counters;

  ~state() {
    for (auto& [k, i] : keyToInfo) if (i->timer) i->timer->Stop();
    for (auto& [k, b] : addrBuffer) if (b->timer) b->timer->Stop();
    for (auto& [k, b] : subnetBuffer) if (b->timer) b->timer->Stop();
  }

  // ---- Expiry (under mu) ----
  void resetTimeout(const std::shared_ptr<keyInfo>& info) {
    info->deadline = MonoNow() + timeout;
    if (!info->armed) armInfo(info, timeout);
  }
  void armInfo(const std::shared_ptr<keyInfo>& info, platform::Duration d) {
    info->armed = true;
    info->timer = platform::AfterFunc(
        d, [w = weak_from_this(), wi = std::weak_ptr<keyInfo>(info)] {
          auto s = w.lock();
          auto info = wi.lock();
          if (s && info) s->infoExpired(info);
        });
  }
  void infoExpired(const std::shared_ptr<keyInfo>& info) {
    std::lock_guard<std::mutex> l(mu);
    info->armed = false;
    const MonoTime now = MonoNow();
    if (info->deadline > now) {
      armInfo(info, info->deadline - now);
      return;
    }
    eraseIfSame(keyToInfo, info->key, info);
    eraseIfSame(addrToInfo, info->address, info);
    eraseIfSame(subnetToInfo, info->subnet, info);
  }

  template <class Map, class K>
  void touchBuffer(Map& m, const K& dst, const std::shared_ptr<buffer>& b) {
    b->deadline = MonoNow() + timeout;
    if (!b->armed) armBuffer(m, dst, b, timeout);
  }
  template <class Map, class K>
  void armBuffer(Map& m, const K& dst, const std::shared_ptr<buffer>& b, platform::Duration d) {
    b->armed = true;
    b->timer = platform::AfterFunc(d, [w = weak_from_this(), &m, dst, wb = std::weak_ptr<buffer>(b)] {
      auto s = w.lock();
      auto b = wb.lock();
      if (!s || !b) return;
      std::lock_guard<std::mutex> l(s->mu);
      b->armed = false;
      const MonoTime now = MonoNow();
      auto it = m.find(dst);
      if (it == m.end() || it->second != b) return;  // sent, or replaced by a newer buffer
      if (b->deadline > now) {
        s->armBuffer(m, dst, b, b->deadline - now);
        return;
      }
      m.erase(it);
    });
  }

  template <class Map, class K, class V>
  static void eraseIfSame(Map& m, const K& k, const V& v) {
    auto it = m.find(k);
    if (it != m.end() && it->second == v) m.erase(it);
  }

  // ---- Sending ----
  // Sends to a known destination, or holds the packet and asks for a lookup.
  template <class InfoMap, class BufMap, class K>
  void sendTo(InfoMap& infos, BufMap& buffers, const K& dst, std::span<const uint8_t> packet) {
    std::shared_ptr<keyInfo> info;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = infos.find(dst);
      if (it != infos.end()) {
        info = it->second;
        resetTimeout(info);
      } else {
        auto& b = buffers[dst];
        if (!b) b = std::make_shared<buffer>();
        b->packet.assign(packet.begin(), packet.end());  // an earlier held packet is dropped
        touchBuffer(buffers, dst, b);
      }
    }
    if (info) {
      (void)node->WriteTo(packet, info->addr);  // the core's send errors are not reported
      return;
    }
    const Key partial = dst.GetKey();
    node->SendLookup(partial);
  }

  // Learns `key` and sends what was held for its address and subnet (or, with `taken`, leaves
  // those packets there for the caller to send).
  std::shared_ptr<keyInfo> update(const Key& key,
                                  std::vector<std::vector<uint8_t>>* taken = nullptr) {
    std::shared_ptr<keyInfo> info;
    std::vector<uint8_t> byAddr, bySubnet;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = keyToInfo.find(key);
      if (it != keyToInfo.end()) {
        info = it->second;
      } else {
        info = std::make_shared<keyInfo>();
        info->key = key;
        info->address = *address::AddrForKey(key);
        info->subnet = *address::SubnetForKey(key);
        info->addr = overlay::types::Addr(std::span<const uint8_t>(key));
        keyToInfo[key] = info;
        addrToInfo[info->address] = info;
        subnetToInfo[info->subnet] = info;
        // The removed buffers' timers find their buffer gone and do nothing.
        if (auto b = addrBuffer.find(info->address); b != addrBuffer.end()) {
          byAddr = std::move(b->second->packet);
          addrBuffer.erase(b);
        }
        if (auto b = subnetBuffer.find(info->subnet); b != subnetBuffer.end()) {
          bySubnet = std::move(b->second->packet);
          subnetBuffer.erase(b);
        }
      }
      resetTimeout(info);
    }
    if (taken != nullptr) {
      if (!byAddr.empty()) taken->push_back(std::move(byAddr));
      if (!bySubnet.empty()) taken->push_back(std::move(bySubnet));
      return info;
    }
    if (!byAddr.empty()) (void)node->WriteTo(byAddr, info->addr);
    if (!bySubnet.empty()) (void)node->WriteTo(bySubnet, info->addr);
    return info;
  }
};

ReadWriteCloser::ReadWriteCloser(Node& node, Options opts)
    : node_(node), s_(std::make_shared<state>()) {
  const Key pub = node.PublicKey();
  address_ = *address::AddrForKey(pub);
  subnet_ = *address::SubnetForKey(pub);
  s_->node = &node;
  s_->address = address_;
  s_->subnet = subnet_;
  s_->timeout = opts.timeout;
  readSize_ = size_t(std::min<uint64_t>(node.MTU(), kMaxPayload));
}

ReadWriteCloser::~ReadWriteCloser() {
  // A notification that runs after this finds the state gone.
  node_.SetPathNotify(nullptr);
  node_.SetReceiver(nullptr);
}

std::unique_ptr<ReadWriteCloser> NewReadWriteCloser(Node& node, Options opts) {
  std::unique_ptr<ReadWriteCloser> rwc(new ReadWriteCloser(node, opts));
  node.SetPathNotify([w = std::weak_ptr<ReadWriteCloser::state>(rwc->s_)](const Key& key) {
    if (auto s = w.lock()) s->update(key);
  });
  return rwc;
}

Result<size_t> ReadWriteCloser::Write(std::span<const uint8_t> bs) {
  if (bs.empty() || (bs[0] >> 4) != 6) return {0, errNotIPv6()};
  if (bs.size() < kIPv6HeaderSize) {
    return {0, Error::New(fmt::format("undersized IPv6 packet, length: {}", bs.size()))};
  }
  const address::Address srcAddr = addressAt(bs, kIPv6SrcOffset);
  const address::Address dstAddr = addressAt(bs, kIPv6DstOffset);
  const address::Subnet srcSubnet = subnetAt(bs, kIPv6SrcOffset);
  const address::Subnet dstSubnet = subnetAt(bs, kIPv6DstOffset);
  if (srcAddr != address_ && srcSubnet != subnet_) {
    return {0, Error::New("incorrect source address: " + address::IPv6String(ipAt(bs, kIPv6SrcOffset)))};
  }
  if (dstAddr.IsValid()) {
    s_->sendTo(s_->addrToInfo, s_->addrBuffer, dstAddr, bs);
  } else if (dstSubnet.IsValid()) {
    s_->sendTo(s_->subnetToInfo, s_->subnetBuffer, dstSubnet, bs);
  } else {
    return {0, errInvalidDestination()};
  }
  return {bs.size(), {}};
}

Result<size_t> ReadWriteCloser::Read(std::span<uint8_t> p) {
  for (;;) {
    Result<size_t> r = node_.ReadFrom(std::span<uint8_t>(scratch_.data(), readSize_), &from_);
    if (r.err) return r;
    const size_t n = r.value;
    if (n == 0) continue;
    Key key;
    const bool keyed = from_.size() == address::kPublicKeySize;
    if (keyed) std::memcpy(key.data(), from_.bytes().data(), key.size());
    if (!accept(std::span<const uint8_t>(scratch_.data(), n), keyed ? &key : nullptr)) continue;
    const size_t c = std::min(n, p.size());
    std::memcpy(p.data(), scratch_.data(), c);
    return {c, {}};
  }
}

bool ReadWriteCloser::SetPacketSink(std::function<void(std::span<const uint8_t>)> sink) {
  if (!handOff_) return false;  // its answers must not be written from the core's thread
  return node_.SetReceiver([this, sink = std::move(sink)](std::span<const uint8_t> payload,
                                                          const Key& from) {
    if (!payload.empty() && accept(payload, &from)) {
      s_->straight.fetch_add(1, std::memory_order_relaxed);
      sink(payload);
    }
    return true;
  });
}

bool ReadWriteCloser::accept(std::span<const uint8_t> bs, const Key* sender) {
  const size_t n = bs.size();
  if (n == 0 || (bs[0] >> 4) != 6 || n < kIPv6HeaderSize) {
    std::lock_guard<std::mutex> l(s_->mu);
    ++s_->counters.notIPv6;
    return false;
  }
  const uint64_t mtu = MTU();
  if (n > mtu) {
    {
      std::lock_guard<std::mutex> l(s_->mu);
      ++s_->counters.tooBig;
    }
    // Body: the MTU (32 bits) and the start of the packet that did not fit.
    const size_t quote = std::min(n, kPacketTooBigQuote);
    std::vector<uint8_t> body(4 + quote);
    body[0] = uint8_t(mtu >> 24);
    body[1] = uint8_t(mtu >> 16);
    body[2] = uint8_t(mtu >> 8);
    body[3] = uint8_t(mtu);
    std::memcpy(body.data() + 4, bs.data(), quote);
    auto ptb = CreateICMPv6(ipAt(bs, kIPv6SrcOffset), ipAt(bs, kIPv6DstOffset),
                            kICMPv6TypePacketTooBig, 0, body);
    // Written like the stack's own packets: it leaves only when the too-large packet was
    // addressed to this node's address or subnet.
    if (ptb.ok()) {
      if (handOff_) {
        handOff_(std::move(ptb.value));
      } else {
        (void)Write(ptb.value);
      }
    }
    return false;
  }
  if (addressAt(bs, kIPv6DstOffset) != address_ && subnetAt(bs, kIPv6DstOffset) != subnet_) {
    std::lock_guard<std::mutex> l(s_->mu);
    ++s_->counters.notForUs;
    return false;
  }
  if (sender == nullptr) {
    std::lock_guard<std::mutex> l(s_->mu);
    ++s_->counters.badSender;
    return false;
  }
  std::vector<std::vector<uint8_t>> taken;
  const std::shared_ptr<keyInfo> info = s_->update(*sender, handOff_ ? &taken : nullptr);
  for (auto& pkt : taken) handOff_(std::move(pkt));
  if (addressAt(bs, kIPv6SrcOffset) != info->address &&
      subnetAt(bs, kIPv6SrcOffset) != info->subnet) {
    std::lock_guard<std::mutex> l(s_->mu);
    ++s_->counters.badSource;
    return false;
  }
  return true;
}

uint64_t ReadWriteCloser::MTU() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->mtu;
}

Error ReadWriteCloser::Close() {
  Error err = node_.Close();
  node_.Stop();
  return err;
}

Counters ReadWriteCloser::counters() const {
  std::lock_guard<std::mutex> l(s_->mu);
  Counters c = s_->counters;
  c.straight = s_->straight.load(std::memory_order_relaxed);
  return c;
}

size_t ReadWriteCloser::TEST_knownKeys() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->keyToInfo.size();
}

bool ReadWriteCloser::TEST_knows(const Key& key) const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->keyToInfo.count(key) != 0;
}

size_t ReadWriteCloser::TEST_heldPackets() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->addrBuffer.size() + s_->subnetBuffer.size();
}

}  // namespace wayfold::ipv6rwc
