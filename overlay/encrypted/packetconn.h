// PacketConn (encryption layer): the datagram connection the node core works with. Same interface
// as the routing layer's PacketConn, addressed by Ed25519 public keys, but every datagram travels
// inside a session. It owns the routing connection, the session manager and the reading loop
// (netManager) that feeds the session manager and hands decrypted payloads to ReadFrom.
//
// Threads: WriteTo and every other operation may be called from any thread. ReadFrom is meant for
// one reading thread at a time: each error the reading loop delivers (deadline, close) reaches one
// waiting reader. A reader that does not keep up stalls, through back-pressure, the sessions, the
// session manager and the reading loop, which then stops taking datagrams from the routing layer.
//
// Lifetime: destroying a PacketConn closes it and waits for the reading loop and the sessions to
// finish. REQUIRES: no other call is in progress or starts during destruction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "actor/actor.h"
#include "overlay/encrypted/crypto.h"
#include "overlay/encrypted/pool.h"
#include "overlay/encrypted/session.h"
#include "overlay/network/packetconn.h"
#include "overlay/types/addr.h"
#include "platform/error.h"
#include "platform/signal.h"
#include "platform/slot.h"

namespace wayfold::overlay::encrypted {

class PacketConn;

// One payload (or the error that ended the reading loop) for a reader.
struct netReadInfo {
  edPub from{};
  Bytes data;  // the payload is data[offset..]
  size_t offset = 0;
  platform::Error err;
};

// The reading loop (on its own inbox, which it blocks while it waits on the routing layer) and
// the hand-off to readers.
//
// Hand-off: decrypted payloads (and the error that ended the loop) wait in a short queue of at
// most kReadQueue records that readers take from. A session puts its payload in at once while
// there is room; when the queue is full it waits on its own inbox for room (giving up once
// closed). So a reader that does not keep up first fills the queue, then holds the session, and
// through back-pressure the reading loop, which then stops taking datagrams from the routing
// layer, whose receive queue applies its 25 ms rule.
class netManager {
 public:
  explicit netManager(PacketConn* pc) : pc_(pc) {}
  // Starts the reading loop unless it runs.
  void read();
  // A decrypted payload from a session, from a closure of the session's inbox `from`; waits
  // while the queue is full, unless `from` is null (a delivery that must not wait, admitted by
  // takeDirect).
  void recv(actor::Inbox* from, const edPub& source, Bytes buf, size_t offset);
  // The routing layer's taker (on its delivering thread, one call at a time): a traffic
  // datagram of a known session goes to the session from there, so that it is opened and handed
  // to readers without waking the reading loop, while the queue has room for it beside those
  // already on their way. False (the datagram untouched) for anything else, which the reading
  // loop then takes.
  bool takeDirect(const network::publicKey& source, network::pooledBytes& datagram);
  // Waits for the next payload or loop error.
  netReadInfo take();
  // See PacketConn::SetReceiver.
  void setReceiver(std::function<bool(const edPub&, std::span<const uint8_t>)> r);
  // Whether the loop may have ended (a reader must then call read()).
  bool mayBeStopped() const { return !running_.load(std::memory_order_acquire); }

  actor::Inbox& inbox() { return inbox_; }
  const platform::Signal& closed() const { return closed_; }
  // Raises `closed` and wakes deliveries waiting for room.
  void close();
  // Sets the read deadline (MonoTime{} or kNoDeadline: none) and wakes readers to re-check it.
  void setDeadline(platform::MonoTime t);

 private:
  friend class PacketConn;
  void _read();
  void _step();

  PacketConn* pc_;
  actor::Inbox inbox_;
  platform::Signal closed_;
  std::atomic<bool> running_{false};  // written on inbox_

  std::mutex qmu_;
  std::condition_variable qcv_;  // readers wait for a record, deliveries for room
  std::deque<netReadInfo> q_;
  platform::MonoTime deadline_ = platform::kNoDeadline;  // readers give up with ErrTimeout then
  std::atomic<size_t> n_{0};  // q_.size(), for readers that spin without the lock
  // The receiver (see PacketConn::SetReceiver), and whether the reader still hands on a record
  // it took (set by take, cleared by its next call): the receiver is asked only while q_ is
  // empty and this is clear, so it never overtakes what a reader hands on.
  std::shared_ptr<const std::function<bool(const edPub&, std::span<const uint8_t>)>> receiver_;
  bool holding_ = false;
  // Datagrams takeDirect handed to sessions that have not finished with them: each adds at most
  // one record, so the queue holds at most kReadQueue of these beside what waiting deliveries
  // add.
  std::atomic<size_t> direct_{0};
  // Whether a reader that finds the queue empty spins before it sleeps: only while records have
  // been coming within the spin time. A wait that outlasts the spin turns spinning off (at a low
  // rate the spin only takes a core from the threads that bring the next record), a wait that
  // ends within it turns it on again.
  std::atomic<bool> spin_{true};
};

// Records the hand-off queue holds for readers.
inline constexpr size_t kReadQueue = 64;
// Routing datagrams the reading loop takes at once.
inline constexpr size_t kReadBatch = 32;

// The debug view of the sessions.
class Debug {
 public:
  explicit Debug(sessionManager* m) : m_(m) {}
  // One entry per session, in no particular order.
  std::vector<DebugSessionInfo> GetSessions() { return m_->getSessions(); }

 private:
  sessionManager* m_;
};

class PacketConn : private sessionOutlet {
 public:
  ~PacketConn() override;
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // The next decrypted payload: copies what fits into `buf` (the rest is lost) and sets `*from`.
  // Returns the routing layer's read error (ErrTimeout, ErrClosed) as the reading loop met it.
  platform::Result<size_t> ReadFrom(std::span<uint8_t> buf, types::Addr* from);
  // Encrypts and sends one payload to the key `addr`. ErrClosed (once the reading loop has seen
  // the close), ErrBadAddress (not 32 bytes), ErrOversizedMessage (more than MTU bytes); later
  // failures are silent.
  platform::Result<size_t> WriteTo(std::span<const uint8_t> data, const types::Addr& addr);
  // Wakes a waiting reader (ErrClosed) at once, then closes the routing connection.
  platform::Error Close();
  // A receiver for decrypted payloads on the thread that opened them, for deliveries that do not
  // go through the reading loop (traffic of a known session, taken straight from a link's
  // reader; see netManager::takeDirect), asked while nothing waits for ReadFrom and the reader
  // holds nothing it took: true when it took the payload, which ReadFrom then never sees; false
  // hands it to ReadFrom as before. It must not wait (it may run on a link's reader inside the
  // routing layer's actors), and must stay valid until it is replaced (null: none) or the
  // connection is destroyed.
  using Receiver = std::function<bool(const edPub& source, std::span<const uint8_t> payload)>;
  void SetReceiver(Receiver r) { network_.setReceiver(std::move(r)); }
  types::Addr LocalAddr() const { return pc_->LocalAddr(); }
  // The read deadline is kept here: a reader already waiting sees it pass (ErrTimeout) whatever
  // the reading loop is doing; the loop itself runs without one until Close.
  platform::Error SetDeadline(platform::MonoTime t) { return SetReadDeadline(t); }
  platform::Error SetReadDeadline(platform::MonoTime t) {
    network_.setDeadline(t);
    return {};
  }
  platform::Error SetWriteDeadline(platform::MonoTime) { return {}; }
  platform::Error HandleConn(std::span<const uint8_t> key, std::shared_ptr<platform::Conn> conn,
                             uint8_t prio) {
    return pc_->HandleConn(key, std::move(conn), prio);
  }
  bool IsClosed() const { return pc_->IsClosed(); }
  // The routing layer's MTU less the largest session overhead (79 bytes).
  uint64_t MTU() const { return pc_->MTU() - sessionTrafficOverhead; }
  void SendLookup(std::span<const uint8_t> key) { pc_->SendLookup(key); }

  // The routing connection, for its debug views and options.
  network::PacketConn& routing() { return *pc_; }
  const sessionCounters& counters() const { return sessions_->counters(); }

  encrypted::Debug Debug;

 private:
  friend class netManager;
  friend platform::Result<std::unique_ptr<PacketConn>> NewPacketConn(const edPriv&,
                                                                     std::vector<network::Option>,
                                                                     sessionConfig);
  PacketConn(std::unique_ptr<network::PacketConn> pc, const edPriv& secretEd, sessionConfig cfg);

  void sendTo(const edPub& to, std::span<const uint8_t> msg) override;
  void sendDatagram(const edPub& to, network::pooledBytes msg) override;
  void deliver(actor::Inbox* from, const edPub& source, Bytes buf, size_t offset) override;

  std::unique_ptr<network::PacketConn> pc_;
  edPriv secretEd_;
  boxPriv secretBox_;
  std::unique_ptr<sessionManager> sessions_;
  netManager network_;
};

// Creates the routing core and its connection with `opts`, then the encryption layer over it.
// Returns the routing layer's error unchanged. `cfg` shortens session timers in tests.
platform::Result<std::unique_ptr<PacketConn>> NewPacketConn(const edPriv& secretEd,
                                                            std::vector<network::Option> opts = {},
                                                            sessionConfig cfg = {});

}  // namespace wayfold::overlay::encrypted
