// Feeds arbitrary bytes to a node as if a neighbour sent them over a link: framing, dispatch,
// every decoder and check, and the router behind them. The link may end (that is the answer to
// bad input); the node must not crash and must shut down cleanly.
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "overlay/network/crypto.h"
#include "overlay/network/packetconn.h"
#include "platform/conn.h"

using namespace wayfold;
using namespace wayfold::overlay::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const privateKey nodeKey = newPrivateKey();
  static const publicKey peerKey = publicOf(newPrivateKey());
  auto pc = NewPacketConn(nodeKey, {[](config& c) {
                            c.peerMaxMessageSize = 4096;
                            c.peerTimeout = std::chrono::seconds(5);
                          }})
                .value;
  auto sp = platform::SocketPair();
  if (!sp.ok()) return 0;  // out of descriptors: this input cannot be tried
  std::unique_ptr<platform::Conn> mine = std::move(sp.value.first);
  std::shared_ptr<platform::Conn> link(std::move(sp.value.second));
  std::thread t([&] { pc->HandleConn(peerKey, link, 0); });
  mine->Write(std::span<const uint8_t>(data, size));
  // Give the node a moment to read what it can, then end the link from our side.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  mine->Close();
  t.join();
  pc.reset();
  return 0;
}
