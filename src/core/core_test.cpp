/*
 * Drives Core from outside: construction with bad keys and options, listeners that cannot open,
 * identity derived from the key, and traffic between two cores in one process. newCert supplies a
 * fresh key for each core, and pair2 links two cores over loopback and returns once the link is
 * up. Background threads keep ReadFrom running, and stopping a core is what ends such a read loop,
 * so Stop comes before the join. State that changes on other threads is polled with eventually
 * instead of being checked once.
 */
#include "src/core/core.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "platform/wait_testing.h"
#include "platform/logger_testing.h"

namespace wayfold::core {
namespace {

using namespace std::chrono_literals;

using platform::testing::memLogger;

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
// Core::New takes the certificate as a raw pointer, so the tests hold the returned pointer in a
// local or a member.
std::shared_ptr<const config::TLSCertificate> newCert() {
  auto cfg = config::GenerateConfig();
  EXPECT_TRUE(cfg.ok()) << cfg.err.text();
  return cfg.value.Certificate;
}

using platform::testing::eventually;

TEST(Core, KeyChecks) {
  EXPECT_EQ(Core::New(nullptr, nullptr, {}).err.text(), "no private key supplied");
  auto cert = newCert();
  // The key bytes are a valid pair; the cleared flag is what must cause the refusal.
  config::TLSCertificate rsa;
  rsa.cert_pem = cert->cert_pem;
  rsa.key_pem = cert->key_pem;
  rsa.private_key = cert->private_key;
  rsa.ed25519 = false;
  EXPECT_EQ(Core::New(&rsa, nullptr, {}).err.text(), "private key must be ed25519");
  config::TLSCertificate shortKey;
  // Keeps the first 32 bytes and drops the public half, which IdentityAndSelf reads from offset
  // 32.
  shortKey.private_key.assign(cert->private_key.begin(), cert->private_key.begin() + 32);
  EXPECT_EQ(Core::New(&shortKey, nullptr, {}).err.text(), "private key is incorrect length");
}

TEST(Core, PeerOptions) {
  auto cert = newCert();
  // The bracket is not closed, so the URI does not parse. Unlike a bad listener, a bad peer makes
  // New fail.
  auto bad = Core::New(cert.get(), nullptr, {Peer{"tcp://[::1", ""}});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 yields 0 exactly when the text starts with this prefix; the parser's own
  // wording after it is left open.
  EXPECT_EQ(bad.err.text().rfind("failed to apply configuration option core.Peer: "
                                 "unable to parse peering URI: ",
                                 0),
            0u)
      << bad.err.text();
  // The same peer twice is not an error; the link manager knows it once.
  auto twice = Core::New(cert.get(), nullptr,
                         {Peer{"tcp://127.0.0.1:1", ""}, Peer{"tcp://127.0.0.1:1?priority=3", ""}});
  ASSERT_TRUE(twice.ok()) << twice.err.text();
  // The table key drops the query, so the second URI with its priority falls on the same entry.
  EXPECT_EQ(twice.value->GetPeers().size(), 1u);
  // 300 has an acceptable length of three digits but is above the limit of 255.
  auto badPrio = Core::New(cert.get(), nullptr, {Peer{"tcp://127.0.0.1:1?priority=300", ""}});
  EXPECT_EQ(badPrio.err.text(),
            "failed to apply configuration option core.Peer: priority value is invalid");
}

TEST(Core, BadListenersAreLoggedAndIgnored) {
  auto log = std::make_shared<memLogger>();
  auto cert = newCert();
  // One listener per way to fail: a URI that does not parse, an address from the documentation
  // range that this host should not own, and an unknown scheme.
  auto c = Core::New(cert.get(), log,
                     {ListenAddress{"tcp://[::1"}, ListenAddress{"tcp://192.0.2.1:1"},
                      ListenAddress{"foo://x:1"}});
  ASSERT_TRUE(c.ok()) << c.err.text();
  EXPECT_TRUE(log->has("Invalid listener URI \"tcp://[::1\" specified, ignoring"));
  EXPECT_TRUE(log->has("Failed to start listener \"tcp://192.0.2.1:1\": "));
  EXPECT_TRUE(log->has("Failed to start listener \"foo://x:1\": link schema unknown"));
  EXPECT_EQ(c.value->MTU(), 65535u);
  c.value->Stop();
  EXPECT_TRUE(log->has("Stopping..."));
  EXPECT_TRUE(log->has("Stopped"));
}

TEST(Core, IdentityAndSelf) {
  auto cert = newCert();
  auto c = Core::New(cert.get(), nullptr, {});
  ASSERT_TRUE(c.ok());
  edPub pub;
  // The 64-byte private key carries the public key in its second half, so the expected identity
  // needs no separate derivation.
  std::copy(cert->private_key.begin() + 32, cert->private_key.end(), pub.begin());
  EXPECT_EQ(c.value->PublicKey(), pub);
  EXPECT_EQ(c.value->Address(), *address::AddrForKey(pub));
  EXPECT_EQ(c.value->Subnet().String(), address::SubnetForKey(pub)->String());
  EXPECT_EQ(c.value->GetSelf().Key, pub);
  EXPECT_EQ(c.value->LocalAddr().bytes(), std::vector<uint8_t>(pub.begin(), pub.end()));
}

// Two cores linked over loopback TCP.
struct pair2 {
  // Declared before the cores so that the certificates are destroyed after them, as members go in
  // reverse order.
  std::shared_ptr<const config::TLSCertificate> ca = newCert(), cb = newCert();
  std::unique_ptr<Core> a, b;
  pair2() {
    a = std::move(Core::New(ca.get(), nullptr, {}).value);
    b = std::move(Core::New(cb.get(), nullptr, {}).value);
    // Port 0 lets the system pick a free port; Addr then reports the chosen one for the dial
    // below.
    auto l = a->Listen("tcp://127.0.0.1:0", "");
    EXPECT_TRUE(l.ok()) << l.err.text();
    EXPECT_FALSE(b->AddPeer("tcp://" + l.value->Addr(), ""));
    // AddPeer returns before the dial is finished, so wait until the link is up and the remote key
    // is known.
    EXPECT_TRUE(eventually([&] {
      auto p = b->GetPeers();
      return p.size() == 1 && p[0].Up && p[0].Key.size() == 32;
    }));
    bReader = std::thread([this] {
      std::vector<uint8_t> buf(2000);
      overlay::types::Addr from;
      while (b->ReadFrom(buf, &from).ok()) {
      }
    });
  }
  // The encryption layer takes acknowledgements only while someone reads, as the bridge does.
  std::thread bReader;
  ~pair2() {
    // Stop makes the pending ReadFrom fail, which ends the reader's loop; joining first would wait
    // forever.
    b->Stop();
    bReader.join();
  }
};

TEST(Core, TrafficAndProtocolBytes) {
  pair2 p;
  const overlay::types::Addr toA(p.a->PublicKey());
  std::atomic<int> protoSeen{0};
  std::vector<uint8_t> protoMsg;
  std::mutex mu;
  p.a->setProtoHandler(
      [&](const edPub& from, std::vector<uint8_t> msg) {
        EXPECT_EQ(from, p.b->PublicKey());
        std::lock_guard<std::mutex> lk(mu);
        // The message is stored before the counter rises, so a thread that sees protoSeen above 0
        // finds protoMsg filled.
        protoMsg = std::move(msg);
        ++protoSeen;
      },
      nullptr);
  const std::vector<uint8_t> proto = {9, 8, 7};
  const std::vector<uint8_t> payload(100, 0x5a);
  // Sessions start with the first datagram; repeat until one arrives.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Goes on until a datagram has been read and a protocol message has been handled, as either
    // may arrive first.
    while (!done || protoSeen == 0) {
      EXPECT_FALSE(p.b->writeProto(p.a->PublicKey(), proto));
      auto w = p.b->WriteTo(payload, toA);
      EXPECT_EQ(w.value, 100u) << w.err.text();
      std::this_thread::sleep_for(50ms);
    }
  });
  // Shorter than the 100-byte payload on purpose: the read must deliver the first 60 bytes and
  // report 60, not fail.
  std::vector<uint8_t> buf(60);
  overlay::types::Addr from;
  auto r = p.a->ReadFrom(buf, &from);
  done = true;
  // Takes over reading on a after the first datagram, so that acknowledgements are still processed
  // while the writer finishes.
  std::thread aReader([&] {
    std::vector<uint8_t> rest(2000);
    overlay::types::Addr f;
    while (p.a->ReadFrom(rest, &f).ok()) {
    }
  });
  writer.join();
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, 60u);
  EXPECT_EQ(buf, std::vector<uint8_t>(60, 0x5a));
  EXPECT_EQ(from.bytes(), std::vector<uint8_t>(p.b->PublicKey().begin(), p.b->PublicKey().end()));
  // Protocol messages went to the handler, never to ReadFrom.
  EXPECT_TRUE(eventually([&] { return protoSeen > 0; }));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(protoMsg, proto);
  }
  // Snapshots: each side sees the other in its tree and peers, with byte counts.
  const auto peers = p.b->GetPeers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Key, std::vector<uint8_t>(p.a->PublicKey().begin(), p.a->PublicKey().end()));
  // b dialled and a accepted, so the same link is outbound here and inbound in a's list below.
  EXPECT_FALSE(peers[0].Inbound);
  EXPECT_GT(peers[0].TXBytes, 0u);
  EXPECT_GT(peers[0].RXBytes, 0u);
  EXPECT_NE(peers[0].Port, 0u);
  EXPECT_TRUE(eventually([&] { return p.a->GetTree().size() == 2 && p.b->GetTree().size() == 2; }));
  EXPECT_TRUE(eventually([&] { return !p.a->GetSessions().empty(); }));
  const auto aPeers = p.a->GetPeers();
  ASSERT_EQ(aPeers.size(), 1u);
  EXPECT_TRUE(aPeers[0].Inbound);
  p.a->Stop();
  aReader.join();
}

TEST(Core, PathNotifyAndStopEndsReads) {
  pair2 p;
  std::atomic<int> notified{0};
  p.b->SetPathNotify([&](const edPub& k) {
    if (k == p.a->PublicKey()) ++notified;
  });
  // Asked again until the neighbour's Bloom filter has arrived and the lookup goes out.
  EXPECT_TRUE(eventually([&] {
    // An IPv6 subnet is too short to hold a 32-byte key, so the lookup starts from a partial key,
    // while the callback waits for a's full one.
    p.b->SendLookup(address::SubnetForKey(p.a->PublicKey())->GetKey());
    return notified > 0;
  }));
  std::thread reader([&] {
    std::vector<uint8_t> buf(100);
    overlay::types::Addr from;
    auto r = p.a->ReadFrom(buf, &from);
    EXPECT_FALSE(r.ok());
  });
  p.a->Stop();
  reader.join();
  // The peer was added as a persistent one, so losing the link leaves its entry in the list with
  // Up false.
  EXPECT_TRUE(eventually([&] {
    auto peers = p.b->GetPeers();
    return peers.size() == 1 && !peers[0].Up;
  }));
  // RemovePeer takes the entry away; a second remove is refused.
  EXPECT_FALSE(p.b->RemovePeer(p.b->GetPeers()[0].URI, ""));
  // This URI was not added to b, whose peer uses the port chosen by the system, so no entry
  // matches.
  EXPECT_TRUE(p.b->RemovePeer("tcp://127.0.0.1:1", "").Is(ErrPeerNotConfigured()));
}

TEST(Core, AllowedPublicKeyBadBytesStillMakeAKey) {
  auto cert = newCert();
  // Three bytes instead of 32 must not make the option fail.
  auto c = Core::New(cert.get(), nullptr, {AllowedPublicKey{{1, 2, 3}}});
  EXPECT_TRUE(c.ok());
}

}  // namespace
}  // namespace wayfold::core
