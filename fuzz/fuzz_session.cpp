// Session message parsers and the session manager's handling of whatever a peer sends: init and
// ack opening, traffic headers, and whole datagrams delivered to a manager that holds a live
// session with the sender. Nothing may crash, hang or read outside the message.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "overlay/encrypted/session.h"

using namespace wayfold::overlay::encrypted;

namespace {

struct sink : sessionOutlet {
  sessionManager* peer = nullptr;
  edPub self{};
  void sendTo(const edPub&, std::span<const uint8_t> msg) override {
    if (peer) peer->handleData(nullptr, self, datagramOf(msg));
  }
  void deliver(wayfold::actor::Inbox*, const edPub&, Bytes, size_t) override {}
};

struct world {
  edPub aPub, bPub;
  edPriv aPriv, bPriv;
  boxPriv bBox;
  sink aOut, bOut;
  sessionManager* a;
  sessionManager* b;
  world() {
    crypto_sign_keypair(aPub.data(), aPriv.data());
    crypto_sign_keypair(bPub.data(), bPriv.data());
    bBox = toBox(bPriv);
    a = new sessionManager(aPriv, aOut);
    b = new sessionManager(bPriv, bOut);
    aOut.peer = b;
    aOut.self = aPub;
    bOut.peer = a;
    bOut.self = bPub;
    uint8_t hello[1] = {1};
    a->writeTo(bPub, copyBytes(hello, 1));
    for (int i = 0; i < 4; i++) {
      (void)a->getSessions();
      (void)b->getSessions();
    }
    // From here B only hears from the fuzzer.
    aOut.peer = nullptr;
    bOut.peer = nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world;
  std::span<const uint8_t> msg(data, size);
  (void)decodeSessionInit(msg, w->bBox, w->aPub);
  std::span<const uint8_t> sealed;
  if (auto h = parseTrafficHeader(msg, sealed)) {
    if (sealed.size() > msg.size()) __builtin_trap();
  }
  w->b->handleData(nullptr, w->aPub, datagramOf({data, size}));
  (void)w->b->getSessions();  // waits until the datagram has been handled
  return 0;
}
