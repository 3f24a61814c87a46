// Name resolution for SOCKS destinations: key names, IP literals and AAAA lookups with c-ares.
//
// Every lookup runs its own c-ares channel on the calling thread. The channel's sockets are ours
// (ares_set_socket_functions): c-ares sees small integer handles, each naming one connection
// opened with the dial function, overlay or host. A reader thread per connection queues what
// arrives and wakes the lookup loop, which hands readable handles to ares_process_fd, lets c-ares
// write when it wants to, and lets it run its retries when its timeout passes:
//
//   ares_getaddrinfo -> asocket/aconnect (dial) -> asendv (query) ... reader thread queues the
//   answer -> loop: ares_process_fd -> arecvfrom -> (truncated: a TCP handle, the same again)
//   -> callback with the addresses -> aclose (the connection is closed, its reader joined)
#include "src/types/name_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/flags.h"
#include "platform/hex.h"
#include "platform/hostport.h"
#include "src/address/address.h"

namespace wayfold::types {

using platform::Conn;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

// The first handle given to c-ares; far above the descriptors a process holds, so a handle is
// never mistaken for one in a debugger.
constexpr int kFirstHandle = 1 << 20;
// No UDP payload is larger than this, so one Read takes a datagram whole; for TCP it is merely the
// chunk size.
constexpr std::size_t kReadSize = 65536;

// The static initialiser runs once, even when several threads construct resolvers at the same
// time.
void initAres() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

// Gives the text form the dial function takes: the port is converted from network order and
// JoinHostPort brackets an IPv6 host. Another family, or a length too short for its family, gives
// an empty string.
std::string sockaddrText(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return platform::JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return platform::JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

// One connection c-ares believes is a socket.
struct dnsSocket {
  int type = SOCK_DGRAM;
  // Shared with the reader thread, and with sockSend during a write, so it outlives the removal of
  // this entry from the table.
  std::shared_ptr<Conn> conn;
  // The address c-ares asked to connect to, which sockRecv reports as the sender.
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  // One element per successful Read, which keeps datagram boundaries intact.
  std::deque<std::vector<std::uint8_t>> queued;
  std::size_t offset = 0;  // into queued.front(), for streams
  bool ended = false;      // the reader stopped: end of stream or an error
  bool endSeen = false;    // c-ares was told of the end once; not handed to it again
  std::thread reader;
};

// The state of one lookup, shared by the loop, the socket functions and the readers.
struct lookupState {
  const DialFunc* dial = nullptr;
  std::string server;  // empty: dial the address c-ares asks for
  std::shared_ptr<Context> ctx;

  // Guards the socket table and each entry's queue and end flags, which the readers write. Don't
  // hold it across a c-ares call: c-ares runs the socket functions and onAddrinfo inside such
  // calls, and they lock it themselves.
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::unique_ptr<dnsSocket>> socks;
  int next = kFirstHandle;
  bool canceled = false;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IP> addrs;

  // The caller must hold mu, and may use the entry only while it does.
  dnsSocket* find(int id) {
    auto it = socks.find(id);
    return it == socks.end() ? nullptr : it->second.get();
  }
};

// Only makes a table entry; the connection is dialled in sockConnect, once the address is known.
ares_socket_t sockOpen(int, int type, int, void* user) {
  auto* st = static_cast<lookupState*>(user);
  if (type != SOCK_DGRAM && type != SOCK_STREAM) {
    errno = EAFNOSUPPORT;
    return ARES_SOCKET_BAD;
  }
  std::lock_guard<std::mutex> l(st->mu);
  // Numbers are not reused within a lookup, so a reader that outlasts its entry finds nothing
  // instead of another connection's entry.
  const int id = st->next++;
  auto s = std::make_unique<dnsSocket>();
  s->type = type;
  st->socks[id] = std::move(s);
  return id;
}

// Takes the entry out of the table under the lock, but closes and joins without it: the reader
// locks mu after each Read, so a join with mu held could wait forever. Close precedes the join
// because the reader may be blocked in Read. A handle that never got a connection has no reader to
// join.
int sockClose(ares_socket_t id, void* user) {
  auto* st = static_cast<lookupState*>(user);
  std::unique_ptr<dnsSocket> s;
  {
    std::lock_guard<std::mutex> l(st->mu);
    auto it = st->socks.find(id);
    if (it == st->socks.end()) return 0;
    s = std::move(it->second);
    st->socks.erase(it);
  }
  if (s->conn) s->conn->Close();
  if (s->reader.joinable()) s->reader.join();
  return 0;
}

// Body of a connection's reader thread. Read blocks without the lock; the lock is taken only to
// queue the bytes or record the end, and then the loop is woken. A missing entry means that
// sockClose has removed it, and the thread ends.
void readLoop(lookupState* st, int id, std::shared_ptr<Conn> c, int type) {
  std::vector<std::uint8_t> buf(kReadSize);
  for (;;) {
    Result<std::size_t> r = c->Read(buf);
    if (r.err && type == SOCK_DGRAM && r.err.Is(platform::ErrEOF())) continue;  // empty datagram
    std::lock_guard<std::mutex> l(st->mu);
    dnsSocket* s = st->find(id);
    if (s == nullptr) return;
    if (r.err) {
      s->ended = true;
      st->cv.notify_all();
      return;
    }
    // Copies just the bytes received, since buf is used again for the next Read.
    s->queued.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(r.value));
    st->cv.notify_all();
  }
}

// Dials on the resolving thread and reports the connection as made or failed, never as in
// progress, so the lookup loop stands still until the dial returns. The lock is released
// meanwhile, because the readers of other handles need it, and so the entry is looked up a second
// time afterwards.
int sockConnect(ares_socket_t id, const sockaddr* addr, ares_socklen_t len, void* user) {
  auto* st = static_cast<lookupState*>(user);
  int type = SOCK_DGRAM;
  {
    std::lock_guard<std::mutex> l(st->mu);
    dnsSocket* s = st->find(id);
    // The length check keeps the copy below within the peer field.
    if (s == nullptr || len > socklen_t(sizeof(sockaddr_storage))) {
      errno = EBADF;
      return -1;
    }
    std::memcpy(&s->peer, addr, len);
    s->peerLen = len;
    type = s->type;
  }
  // A configured name server is dialled whatever address c-ares has for it.
  const std::string target = st->server.empty() ? sockaddrText(addr, len) : st->server;
  // The dial gets the lookup's context, so a cancelled lookup can end a dial that is still
  // waiting.
  Result<std::unique_ptr<Conn>> c =
      (*st->dial)(st->ctx, type == SOCK_DGRAM ? "udp" : "tcp", target);
  if (!c.ok()) {
    // The dial's own error text stops here: c-ares sees only errno.
    errno = ECONNREFUSED;
    return -1;
  }
  std::shared_ptr<Conn> conn(std::move(c.value));
  std::lock_guard<std::mutex> l(st->mu);
  dnsSocket* s = st->find(id);
  if (s == nullptr) {
    conn->Close();
    errno = EBADF;
    return -1;
  }
  s->conn = conn;
  // mu is still held, so the new reader cannot touch the entry before its thread object is stored.
  s->reader = std::thread(readLoop, st, id, conn, type);
  return 0;
}

// Answers from the queue and never blocks. Queued data goes out before the end is reported; with
// nothing queued, a live connection gives EAGAIN, an ended stream gives 0 and an ended datagram
// connection gives ECONNREFUSED.
ares_ssize_t sockRecv(ares_socket_t id, void* buf, size_t len, int, sockaddr* from,
                      ares_socklen_t* fromLen, void* user) {
  auto* st = static_cast<lookupState*>(user);
  std::lock_guard<std::mutex> l(st->mu);
  dnsSocket* s = st->find(id);
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (from != nullptr && fromLen != nullptr) {
    // Answers come from the server c-ares asked, whatever the dial reached.
    const socklen_t n = std::min<socklen_t>(*fromLen, s->peerLen);
    // Copies no more than the caller's buffer holds, while the length reported is the full one, as
    // recvfrom does.
    std::memcpy(from, &s->peer, n);
    *fromLen = s->peerLen;
  }
  if (s->queued.empty()) {
    if (!s->ended) {
      errno = EAGAIN;
      return -1;
    }
    if (s->type == SOCK_STREAM) return 0;
    errno = ECONNREFUSED;
    return -1;
  }
  std::vector<std::uint8_t>& front = s->queued.front();
  if (s->type == SOCK_DGRAM) {
    // One call consumes one datagram; what does not fit in len is dropped with it.
    const std::size_t n = std::min(len, front.size());
    std::memcpy(buf, front.data(), n);
    s->queued.pop_front();
    return ares_ssize_t(n);
  }
  // A stream call takes bytes from the front chunk only. A 100-byte chunk read with len 40 gives
  // 40, 40 and 20 bytes; then it is removed and the offset returns to 0. Until that point the
  // chunk stays queued, so the loop keeps finding the handle readable.
  const std::size_t n = std::min(len, front.size() - s->offset);
  std::memcpy(buf, front.data() + s->offset, n);
  s->offset += n;
  if (s->offset == front.size()) {
    s->queued.pop_front();
    s->offset = 0;
  }
  return ares_ssize_t(n);
}

// Takes a reference to the connection under the lock and writes without it, so that a slow write
// does not hold up the readers.
ares_ssize_t sockSend(ares_socket_t id, const iovec* iov, int n, void* user) {
  auto* st = static_cast<lookupState*>(user);
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> l(st->mu);
    dnsSocket* s = st->find(id);
    if (s == nullptr || !s->conn) {
      errno = ENOTCONN;
      return -1;
    }
    c = s->conn;
  }
  // The pieces are joined because a UDP query has to leave in one Write, as a single datagram.
  std::vector<std::uint8_t> all;
  for (int i = 0; i < n; ++i) {
    const auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
    all.insert(all.end(), p, p + iov[i].iov_len);
  }
  if (c->Write(all).err) {
    errno = ECONNRESET;
    return -1;
  }
  // Write either failed above or took everything, so a partial count is never reported.
  return ares_ssize_t(all.size());
}

// The order is fixed by the c-ares struct: socket, close, connect, receive, send. The `user`
// argument of each is the lookupState given to ares_set_socket_functions.
const ares_socket_functions kSocketFunctions = {sockOpen, sockClose, sockConnect, sockRecv,
                                                sockSend};

// Runs on the resolving thread, inside whichever c-ares call finishes the query. It copies the
// IPv6 addresses out before freeing the result, which belongs to the callback, and sets `done` for
// the loop to see.
void onAddrinfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* st = static_cast<lookupState*>(arg);
  std::vector<IP> addrs;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family != AF_INET6 || n->ai_addr == nullptr) continue;
      IP ip;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
      addrs.push_back(ip);
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
  std::lock_guard<std::mutex> l(st->mu);
  st->done = true;
  st->status = status;
  st->addrs = std::move(addrs);
}

// Runs on the thread that cancels, so it just raises the flag and wakes the loop; the c-ares
// channel is left to the resolving thread.
void wakeOnCancel(void* arg) {
  auto* st = static_cast<lookupState*>(arg);
  std::lock_guard<std::mutex> l(st->mu);
  st->canceled = true;
  st->cv.notify_all();
}

// "host:port" of the name server setting; a bare host is asked on the default port.
std::string nameServerAddress(const std::string& text) {
  // A bare IPv6 address such as 200:1234::53 does not split into host and port, so it falls
  // through and becomes [200:1234::53]:53.
  Result<platform::HostPort> hp = platform::SplitHostPort(text);
  if (hp.ok()) return platform::JoinHostPort(hp.value.host, hp.value.port);
  std::string host = text;
  // JoinHostPort adds brackets itself, so those already present are taken off first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return platform::JoinHostPort(host, kDefaultDNSPort);
}

}  // namespace

NameResolver::NameResolver(DialFunc dial, std::string nameserver, NameResolverOptions opts)
    : dial_(std::move(dial)), opts_(std::move(opts)) {
  initAres();
  if (!nameserver.empty()) server_ = nameServerAddress(nameserver);
  if (!dial_ || server_.empty()) {
    // Without a name server the dial passed in is dropped, so queries go over the host network.
    if (server_.empty()) dial_ = HostDNSDial;
  }
}

std::shared_ptr<NameResolver> NewNameResolver(DialFunc dial, const std::string& nameserver) {
  return std::make_shared<NameResolver>(std::move(dial), nameserver);
}

// The newline is added first so that one fwrite carries the whole line and lines of concurrent
// lookups don't mix. The flush makes it appear at once even when standard output is a pipe.
void NameResolver::print(const std::string& line) const {
  if (opts_.print) {
    opts_.print(line);
    return;
  }
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

// Decodes the last label alone, so labels in front of the key are neither checked nor used. The
// key starts as 32 zero bytes and takes at most 32 decoded ones: 16 hex digits fill 8 bytes and
// leave 24 zero, while 68 digits give 34 bytes, of which the last two are ignored.
Result<IP> KeyNameAddress(std::string_view keyName) {
  const std::size_t dot = keyName.rfind('.');
  const std::string_view hex = dot == std::string_view::npos ? keyName : keyName.substr(dot + 1);
  std::vector<std::uint8_t> decoded;
  if (Error e = platform::HexDecode(hex, &decoded)) {
    return {{}, Error::Wrap("failed to decode the key name's hex: ", e)};
  }
  address::PublicKeyBytes key{};
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!decoded.empty()) {
    std::memcpy(key.data(), decoded.data(), std::min(decoded.size(), key.size()));
  }
  IP ip;
  ip.bytes = address::AddrForKey(key)->bytes;
  return {ip, {}};
}

Result<IP> NameResolver::Resolve(const std::shared_ptr<Context>& ctx, std::string_view name) const {
  // A name that is just the 7-character suffix passes too (7 > 6) and gives an empty key part. Bad
  // hex returns an error here and is not tried as a DNS name.
  if (name.size() > kKeyNameSuffix.size() - 1 && name.ends_with(kKeyNameSuffix)) {
    return KeyNameAddress(name.substr(0, name.size() - kKeyNameSuffix.size()));
  }
  if (std::optional<IP> ip = IP::Parse(name)) return {*ip, {}};
  const std::string n(name);
  Result<IP> r = lookup(ctx, n);
  return r;
}

// Runs one query to its end on the calling thread. `st` lives in this stack frame while the
// watcher, the c-ares callbacks and the reader threads hold pointers to it, so every return comes
// after the watcher is removed and the channel destroyed.
Result<IP> NameResolver::lookup(const std::shared_ptr<Context>& ctx,
                                const std::string& name) const {
  lookupState st;
  st.dial = &dial_;
  st.server = server_;
  st.ctx = ctx ? ctx : Context::Background();

  ares_options o{};
  o.timeout =
      int(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.queryTimeout).count());
  o.tries = opts_.tries;
  ares_channel ch = nullptr;
  // The mask names the fields of `o` that count; everything else keeps the c-ares default.
  int status = ares_init_options(&ch, &o, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status == ARES_SUCCESS) {
    // Has to precede the query, which opens its sockets through these functions.
    ares_set_socket_functions(ch, &kSocketFunctions, &st);
    // c-ares only needs a server it can name; the dial of a configured one ignores the address.
    std::string servers = opts_.TEST_hostServers;
    if (!server_.empty()) {
      Result<platform::HostPort> hp = platform::SplitHostPort(server_);
      const bool literal = hp.ok() && IP::Parse(hp.value.host).has_value();
      servers = literal ? server_ : "127.0.0.1:53";
    }
    // In host mode without test servers the list stays empty, and c-ares keeps the servers it read
    // from the host's configuration.
    if (!servers.empty()) status = ares_set_servers_ports_csv(ch, servers.c_str());
  }
  if (status != ARES_SUCCESS) {
    if (ch != nullptr) ares_destroy(ch);
    const std::string text = ares_strerror(status);
    print(fmt::format("failed to lookup {} due to error: {}", name, text));
    return {{}, Error::New(fmt::format("failed to lookup {}: {}", platform::Quote(name), text))};
  }

  platform::Signal& done = st.ctx->DoneSignal();
  const int watch = done.AddWatcher(wakeOnCancel, &st);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET6;
  // May finish before it returns, for example when no dial succeeds, so the loop tests `done`
  // before it waits.
  ares_getaddrinfo(ch, name.c_str(), nullptr, &hints, onAddrinfo, &st);
  bool cancelSent = false;
  // Each turn lets c-ares write, waits for data, a cancel or the next timeout, and then handles
  // one of these. The lock is dropped before each c-ares call, and the loop ends only when
  // onAddrinfo has set `done`.
  for (;;) {
    {
      std::lock_guard<std::mutex> l(st.mu);
      if (st.done) break;
    }
    // Writes first (a TCP query waits for one), then every handle with something to read.
    ares_socket_t wanted[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, wanted, ARES_GETSOCK_MAXNUM);
    bool worked = false;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      // A handle that c-ares wants to write on is treated as writable at once, since sockSend
      // never answers EAGAIN.
      if (ARES_GETSOCK_WRITABLE(bits, i)) {
        ares_process_fd(ch, ARES_SOCKET_BAD, wanted[i]);
        worked = true;
      }
    }
    std::vector<int> readable;
    {
      std::unique_lock<std::mutex> l(st.mu);
      // Rebuilds `readable` on each call, with mu held. An ended handle is listed until its end
      // has been passed on once.
      auto ready = [&] {
        readable.clear();
        for (const auto& [id, s] : st.socks) {
          if (!s->queued.empty() || (s->ended && !s->endSeen)) readable.push_back(id);
        }
        return !readable.empty() || st.canceled || st.done;
      };
      if (!worked && !ready()) {
        timeval tv{};
        timeval* t = ares_timeout(ch, nullptr, &tv);
        // The extra millisecond rounds up, so the wait does not finish just short of the deadline:
        // 1 s and 500400 us give 1501 ms. With no timeout pending the loop looks again after a
        // second.
        const auto wait = t == nullptr
                              ? std::chrono::milliseconds(1000)
                              : std::chrono::milliseconds(t->tv_sec * 1000 + t->tv_usec / 1000 + 1);
        st.cv.wait_for(l, wait, ready);
      } else {
        // After a write there is no wait, just a look at what has arrived.
        ready();
      }
      if (st.done) break;
    }
    if (st.canceled && !cancelSent) {
      cancelSent = true;
      // ares_cancel calls onAddrinfo with ARES_ECANCELLED, so the next turn finds `done` set. It
      // is sent once.
      ares_cancel(ch);
      continue;
    }
    if (readable.empty()) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
      continue;
    }
    for (const int id : readable) {
      {
        // A handle whose end c-ares has been shown must not spin the loop if c-ares keeps it.
        std::lock_guard<std::mutex> l(st.mu);
        // Processing one handle can make c-ares close another in the list, hence the fresh
        // look-up. The end is marked only when the queue is empty, so remaining data is delivered
        // before it.
        if (dnsSocket* s = st.find(id); s != nullptr && s->ended && s->queued.empty()) {
          s->endSeen = true;
        }
      }
      ares_process_fd(ch, id, ARES_SOCKET_BAD);
    }
  }
  done.RemoveWatcher(watch);
  ares_destroy(ch);  // closes the remaining handles through sockClose

  if (st.status != ARES_SUCCESS) {
    // A cancelled lookup reports the platform's wording rather than that of c-ares. If the cancel
    // came while the query failed for another reason, the text keeps that reason, but the error
    // still matches ErrCanceled.
    const std::string text = st.status == ARES_ECANCELLED && st.canceled
                                 ? platform::ErrCanceled().text()
                                 : std::string(ares_strerror(st.status));
    print(fmt::format("failed to lookup {} due to error: {}", name, text));
    Error cause = st.canceled ? platform::ErrCanceled() : Error();
    const std::string msg = fmt::format("failed to lookup {}: {}", platform::Quote(name), text);
    return {{}, cause ? Error::WrapText(msg, cause) : Error::New(msg)};
  }
  if (st.addrs.empty()) {
    print(fmt::format("failed to lookup {} due to no addresses", name));
    return {{}, Error::New(fmt::format("no addresses for {}", platform::Quote(name)))};
  }
  // The first address in the order c-ares returned them; the rest are dropped.
  return {st.addrs.front(), {}};
}

// Networks other than "tcp" and "tcp6" are treated as UDP, and the socket family follows the
// address, not the network name. The UDP path takes IP literals only, as resolving a name here
// would itself need DNS.
Result<std::unique_ptr<Conn>> HostDNSDial(const std::shared_ptr<Context>& ctx,
                                          const std::string& network, const std::string& address) {
  if (network == "tcp" || network == "tcp6") {
    return platform::DialTCP(address, ctx ? &ctx->DoneSignal() : nullptr);
  }
  const std::string what = "dial udp " + address + ": ";
  Result<platform::HostPort> hp = platform::SplitHostPort(address);
  if (!hp.ok()) return {nullptr, Error::Wrap(what, hp.err)};
  sockaddr_storage ss{};
  socklen_t len = 0;
  const std::optional<IP> ip = IP::Parse(hp.value.host);
  int port = 0;
  // A character that is not a digit gives -1, and a digit after it keeps the value negative (-1 *
  // 10 + 9 = -1), so "5a3" is refused. An empty port would leave 0 and is tested separately.
  for (const char ch : hp.value.port) port = (ch >= '0' && ch <= '9') ? port * 10 + (ch - '0') : -1;
  if (!ip || port < 0 || port > 65535 || hp.value.port.empty()) {
    return {nullptr, Error::New(what + "not an IP address and port")};
  }
  int family = AF_INET6;
  if (ip->is_v4) {
    family = AF_INET;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    // An IPv4 address sits in the last 4 of the 16 bytes.
    std::memcpy(&in->sin_addr, ip->bytes.data() + 12, 4);
    in->sin_port = htons(std::uint16_t(port));
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, ip->bytes.data(), 16);
    in6->sin6_port = htons(std::uint16_t(port));
    len = sizeof *in6;
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, Error::Wrap(what, platform::detail::ErrnoError("socket", errno))};
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
  // are not delivered.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return {nullptr, Error::Wrap(what, platform::detail::ErrnoError("connect", e))};
  }
  return platform::ConnFromFd(fd);
}

}  // namespace wayfold::types
