// Packets from the overlay, as a peer can send them, through the bridge's read side into the
// stack's IPv6 input: random, truncated, oversized and well-addressed ones. Neither may crash the
// stack, and once the stack has settled (reassembly aged out) lwIP's heap and pools are back
// where they were before the input.
//
// Input: a list of packets, each a 2-byte big-endian length, one flag byte and the bytes. Flag
// bit 0 writes the sending key's address as the source and the node's as the destination (so the
// packet passes the bridge's checks and reaches TCP, UDP or ICMPv6); bit 1 sets version 6 and the
// payload length to match; bit 2 sends from a second key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "src/ipv6rwc/testnode.h"
#include "src/netstack/netstack.h"

using namespace wayfold;

namespace {

struct harness {
  ipv6rwc::testing::fakeNode* node;
  netstack::Netstack* ns;
  ipv6rwc::Key peers[2];
  std::vector<uint8_t> sentinel;
};

harness& h() {
  static harness* s = [] {
    auto* s = new harness;
    s->node = new ipv6rwc::testing::fakeNode(ipv6rwc::testing::randomKey());
    s->node->setRecord(false);
    netstack::Options opts;
    opts.reader = false;  // the fuzzer reads the bridge itself
    auto r = netstack::New(*s->node, opts);
    if (!r.ok()) std::abort();
    s->ns = r.value;
    s->peers[0] = ipv6rwc::testing::randomKey();
    s->peers[1] = ipv6rwc::testing::randomKey();
    ipv6rwc::IPv6Address src, dst;
    std::memcpy(src.data(), address::AddrForKey(s->peers[0])->bytes.data(), 16);
    std::memcpy(dst.data(), s->ns->bridge().Address().bytes.data(), 16);
    s->sentinel = ipv6rwc::testing::packet(src, dst, 48, 0x5e);  // next header 59: ignored
    return s;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness& f = h();
  const netstack::PoolUse before = f.ns->Pools();
  size_t pushed = 0;
  for (size_t off = 0; off + 3 <= size && pushed < 64; ++pushed) {
    const size_t len = size_t(data[off]) << 8 | data[off + 1];
    const uint8_t flags = data[off + 2];
    off += 3;
    const size_t n = std::min(len, size - off);
    std::vector<uint8_t> p(data + off, data + off + n);
    off += n;
    const ipv6rwc::Key& from = f.peers[(flags >> 2) & 1];
    if ((flags & 2) && p.size() >= 8) {
      p[0] = uint8_t(0x60 | (p[0] & 0x0f));
      const size_t pl = p.size() >= 40 ? p.size() - 40 : 0;
      p[4] = uint8_t(pl >> 8);
      p[5] = uint8_t(pl);
    }
    if ((flags & 1) && p.size() >= 40) {
      std::memcpy(p.data() + 8, address::AddrForKey(from)->bytes.data(), 16);
      std::memcpy(p.data() + 24, f.ns->bridge().Address().bytes.data(), 16);
    }
    f.node->push(std::move(p), from);
  }
  f.node->push(f.sentinel, f.peers[0]);
  // What the bridge lets through goes into the stack, up to the sentinel.
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = f.ns->bridge().Read(buf);
    if (!r.ok()) std::abort();
    const std::span<const uint8_t> got(buf.data(), r.value);
    if (got.size() == f.sentinel.size() &&
        std::equal(got.begin(), got.end(), f.sentinel.begin())) {
      break;
    }
    if (std::getenv("FUZZ_BRIDGE_DUMP")) {
      for (uint8_t b : got) std::fprintf(stderr, "%02x", b);
      std::fprintf(stderr, "\n");
    }
    f.ns->Inject(got);
  }
  f.ns->TEST_expireReassembly();
  const netstack::PoolUse after = f.ns->Pools();
  if (!(after == before)) {
    std::fprintf(stderr,
                 "lwIP buffers not returned: heap %llu -> %llu, segments %llu -> %llu, "
                 "tcp pcbs %llu -> %llu, reassembly %llu -> %llu\n",
                 (unsigned long long)before.heapUsed, (unsigned long long)after.heapUsed,
                 (unsigned long long)before.tcpSegs, (unsigned long long)after.tcpSegs,
                 (unsigned long long)before.tcpPcbs, (unsigned long long)after.tcpPcbs,
                 (unsigned long long)before.reassembly, (unsigned long long)after.reassembly);
    std::abort();
  }
  return 0;
}
