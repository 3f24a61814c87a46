/*
 * Builds the setup options, the gate that timers post through, and the core itself. A timer from
 * gatedTimer fires into timerGate::post, which hands the action to an actor's inbox until close is
 * called.
 */
#include "overlay/network/core.h"

#include "overlay/network/crypto.h"
#include "overlay/network/packetconn.h"
#include "overlay/network/peers.h"
#include "overlay/network/router.h"

namespace wayfold::overlay::network {

Option WithBloomTransform(std::function<publicKey(const publicKey&)> f) {
  return [f = std::move(f)](config& c) { c.bloomTransform = f; };
}

Option WithPeerMaxMessageSize(uint64_t size) {
  return [size](config& c) { c.peerMaxMessageSize = size; };
}

Option WithPathNotify(std::function<void(const publicKey&)> f) {
  return [f = std::move(f)](config& c) { c.pathNotify = f; };
}

// The lock is held across Act, so once close has returned no post is still under way and the owner
// may drain and free its actors. `inbox` must stay alive until then.
void timerGate::post(actor::Inbox* inbox, actor::Action a) {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_) inbox->Act(nullptr, std::move(a));
}

void timerGate::close() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = false;
}

std::shared_ptr<platform::Timer> gatedTimer(const std::shared_ptr<timerGate>& gate,
                                            actor::Inbox* inbox, platform::Duration d,
                                            std::function<void()> a) {
  return platform::AfterFunc(d,
                             [gate, inbox, a = std::move(a)] { gate->post(inbox, [a] { a(); }); });
}

core::core() = default;

// Defined here, where router and peers are complete types, because the unique_ptr members need
// that to delete them.
core::~core() = default;

void core::init(const privateKey& key, const std::vector<Option>& opts, PacketConn* conn) {
  config_ = config{};
  // Later options win: sizes 100 and then 200 leave 200. Empty options are skipped, since calling
  // one would throw.
  for (const Option& o : opts) {
    if (o) o(config_);
  }
  secret = key;
  pub = publicOf(key);
  pconn = conn;
  router_ = std::make_unique<router>(this);
  router_->init();
  peers_ = std::make_unique<peers>(this);
}

}  // namespace wayfold::overlay::network
