// The admin socket:
//   1. Listen: parse the address; for a UNIX path, clean up a socket file left by a dead process
//      (refuse one a live process holds), listen, set 0660; log the listening line.
//   2. acceptLoop: hands each accepted descriptor to the poll thread until Stop.
//   3. pollLoop: per connection, read until one JSON value is complete, hand it to a handler
//      thread, write its answer, and go on while the request asked for keepalive; then shut the
//      writing side and drop what the client still sends for a short while. Once a burst of
//      clients has gone, give the memory they used back to the system.
//   4. handlerLoop: answer queued requests.
#include "src/admin/admin_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <unordered_map>

#include "platform/url.h"
#include "src/admin/request_reader.h"

namespace wayfold::admin {

using nlohmann::ordered_json;
using platform::Error;

const Error& ErrHandlerExists() {
  static const Error e = Error::New("handler already exists");
  return e;
}

namespace {

constexpr auto kStaleSocketProbe = std::chrono::seconds(2);
// How long, and how much, a closing connection reads and drops after its last answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 128u << 20;
// Most bytes the poll thread reads from one connection before it looks at the others.
constexpr size_t kReadTurn = 256u << 10;
// A burst that closed at least this many connections is followed, once no connection has closed
// for kTrimQuiet, by handing the allocator's free memory back to the system.
constexpr size_t kTrimAfterClosed = 64;
constexpr auto kTrimQuiet = std::chrono::milliseconds(200);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

enum class probeResult { kRefused, kInUse };

// Connects to the UNIX socket at `path`: a live listener answers (or keeps us waiting, which
// counts the same), a file left by a dead process refuses.
probeResult probeUnixSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return probeResult::kRefused;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  probeResult res = probeResult::kRefused;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    res = probeResult::kInUse;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(
                                    std::chrono::milliseconds(kStaleSocketProbe).count()));
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (n == 0) {
      res = probeResult::kInUse;  // timed out
    } else if (n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
      res = probeResult::kInUse;
    }
  }
  ::close(fd);
  return res;
}

// HTML-sensitive characters and the two line separators become \u escapes. They can only occur
// inside strings of an encoded document, where the escape means the same character.
std::string escapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A member of `obj` matched as a field name: exact or without regard to case; the last one wins.
const ordered_json* field(const ordered_json& obj, std::string_view name) {
  const ordered_json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (lower(it.key()) == name) found = &it.value();
  }
  return found;
}

}  // namespace

std::string encodeResponse(const ordered_json& doc) {
  std::string text = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  text = escapeHTML(text);
  text += '\n';
  return text;
}

listenTarget parseListenAddress(const std::string& listenaddr) {
  auto u = platform::ParseURL(listenaddr);
  if (!u.ok()) return {false, listenaddr};
  if (u.value.scheme == "tcp") return {false, u.value.host};
  if (u.value.scheme == "unix") return {true, listenaddr.size() > 7 ? listenaddr.substr(7) : ""};
  return {false, listenaddr};
}

platform::Result<std::unique_ptr<AdminSocket>> AdminSocket::Listen(
    std::shared_ptr<platform::Logger> log, const std::string& listenaddr) {
  if (!log) log = platform::DiscardLogger();
  const listenTarget t = parseListenAddress(listenaddr);
  platform::Result<std::unique_ptr<platform::Listener>> l;
  if (t.unix) {
    const std::string& path = t.address;
    struct stat st{};
    if (!path.empty() && path[0] != '@' && ::lstat(path.c_str(), &st) == 0) {
      log->Debugf("Admin socket {} already exists, trying to clean up", path);
      if (probeUnixSocket(path) == probeResult::kInUse) {
        log->Errorf("Admin socket {} already exists and is in use by another process", path);
        return {nullptr, Error::New("admin socket " + path +
                                    " already exists and is in use by another process")};
      }
      if (::unlink(path.c_str()) != 0) {
        const Error e = platform::detail::ErrnoError("remove " + path, errno);
        log->Errorf("{} already exists and was not cleaned up: {}", path, e.text());
        return {nullptr, Error::Wrap(path + " already exists and was not cleaned up: ", e)};
      }
      log->Debugf("{} was cleaned up", path);
    }
    l = platform::ListenUnix(path);
    if (l.ok() && !path.empty() && path[0] != '@' && ::chmod(path.c_str(), 0660) != 0) {
      log->Warnf("WARNING: {} may have unsafe permissions!", path);
    }
  } else {
    l = platform::ListenTCP(t.address);
  }
  if (!l.ok()) {
    log->Errorf("Admin socket failed to listen: {}", l.err.text());
    return {nullptr, Error::Wrap("Admin socket failed to listen: ", l.err)};
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto wake = platform::detail::NewEventFd();
  if (ep < 0 || wake.err) {
    const Error e = ep < 0 ? platform::detail::ErrnoError("epoll_create1", errno) : wake.err;
    if (ep >= 0) ::close(ep);
    if (wake.ok()) ::close(wake.value);
    log->Errorf("Admin socket failed to listen: {}", e.text());
    return {nullptr, Error::Wrap("Admin socket failed to listen: ", e)};
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connections count from 1
  ::epoll_ctl(ep, EPOLL_CTL_ADD, wake.value, &ev);
  std::unique_ptr<AdminSocket> a(new AdminSocket(log, std::move(l.value), ep, wake.value));
  log->Infof("{} admin socket listening on {}", t.unix ? "UNIX" : "TCP", a->addr_);
  a->AddHandler("list", "List available commands", {},
                [s = a.get()](std::string_view) -> platform::Result<ordered_json> {
                  return {s->list(), {}};
                });
  a->pollThread_ = std::thread([s = a.get()] { s->pollLoop(); });
  a->acceptThread_ = std::thread([s = a.get()] { s->acceptLoop(); });
  return {std::move(a), {}};
}

AdminSocket::AdminSocket(std::shared_ptr<platform::Logger> log,
                         std::unique_ptr<platform::Listener> l, int epollFd, int wakeFd)
    : log_(std::move(log)),
      listener_(std::move(l)),
      addr_(listener_->Addr()),
      epollFd_(epollFd),
      wakeFd_(wakeFd) {}

AdminSocket::~AdminSocket() {
  Stop();
  {
    std::lock_guard<std::mutex> lk(mu_);
    closing_ = true;
  }
  jobsCv_.notify_all();
  platform::detail::WakeFd(wakeFd_);
  if (pollThread_.joinable()) pollThread_.join();
  // Handler threads finish the request they are answering (it may wait on the core) and end.
  // None is started any more: only the poll thread starts them.
  for (std::thread& t : handlerThreads_) t.join();
  for (int fd : accepted_) ::close(fd);
  ::close(epollFd_);
  ::close(wakeFd_);
}

Error AdminSocket::Stop() {
  if (done_.exchange(true)) return {};
  Error e = listener_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  return e;
}

std::string AdminSocket::Addr() const { return addr_; }

Error AdminSocket::AddHandler(const std::string& name, const std::string& description,
                              const std::vector<std::string>& args,
                              core::AdminHandlerFunc handler) {
  std::lock_guard<std::mutex> lk(handlersMu_);
  auto [it, inserted] = handlers_.try_emplace(lower(name));
  if (!inserted) return ErrHandlerExists();
  it->second = handlerEntry{description, args, std::move(handler)};
  return {};
}

ordered_json AdminSocket::list() {
  ordered_json entries = ordered_json::array();
  std::lock_guard<std::mutex> lk(handlersMu_);
  // The table is ordered by its lower-case names, which is the byte order the list is sorted in.
  for (const auto& [name, h] : handlers_) {
    ordered_json e = {{"command", name}, {"description", h.desc}};
    if (!h.args.empty()) e["fields"] = h.args;
    entries.push_back(std::move(e));
  }
  return {{"list", std::move(entries)}};
}

void AdminSocket::acceptLoop() {
  for (;;) {
    auto fd = listener_->AcceptFd();
    if (!fd.ok()) {
      if (done_.load() || fd.err.Is(platform::ErrClosed())) break;
      if (fd.err.Is(platform::ErrUnsupported())) {
        log_->Errorf("Admin socket cannot accept: {}", fd.err.text());
        break;
      }
      // A passing failure: try again without spinning the core.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) {
      ::close(fd.value);
      continue;
    }
    accepted_.push_back(fd.value);
    platform::detail::WakeFd(wakeFd_);
  }
  listener_->Close();
}

ordered_json AdminSocket::answer(const platform::Result<std::string>& value, bool* keepalive) {
  *keepalive = false;
  ordered_json request = {{"request", ""}};
  ordered_json response;  // null
  Error err;
  [&] {
    if (!value.ok()) {
      err = Error::New("Failed to find request");
      return;
    }
    ordered_json doc = ordered_json::parse(value.value, nullptr, false);
    if (doc.is_discarded()) {
      err = Error::New("Failed to find request");
      return;
    }
    // Decode the request document. Each member is taken on its own, so a well-typed "keepalive"
    // counts even when another member has the wrong type.
    std::string name;
    ordered_json args = ordered_json::object();
    bool decodeFailed = !doc.is_object() && !doc.is_null();
    if (doc.is_object()) {
      if (const ordered_json* r = field(doc, "request")) {
        if (r->is_string()) {
          name = r->get<std::string>();
        } else if (!r->is_null()) {
          decodeFailed = true;
        }
      }
      if (const ordered_json* a = field(doc, "arguments")) args = *a;
      if (const ordered_json* k = field(doc, "keepalive")) {
        if (k->is_boolean()) {
          *keepalive = k->get<bool>();
        } else if (!k->is_null()) {
          decodeFailed = true;
        }
      }
    }
    if (decodeFailed) {
      err = Error::New("Failed to unmarshal request");
      return;
    }
    request = {{"request", name}, {"arguments", args}};
    if (*keepalive) request["keepalive"] = true;
    if (name.empty()) {
      err = Error::New("No request specified");
      return;
    }
    const std::string key = lower(name);
    core::AdminHandlerFunc h;
    {
      std::lock_guard<std::mutex> lk(handlersMu_);
      auto it = handlers_.find(key);
      if (it != handlers_.end()) h = it->second.handler;
    }
    if (!h) {
      err = Error::New("Unknown action '" + key + "', try 'list' for help");
      return;
    }
    const std::string raw = args.dump();
    auto res = h(raw);
    if (res.err) {
      err = res.err;
      return;
    }
    response = std::move(res.value);
  }();
  ordered_json doc;
  doc["status"] = err ? "error" : "success";
  if (err && !err.text().empty()) doc["error"] = err.text();
  doc["request"] = std::move(request);
  doc["response"] = err ? ordered_json() : std::move(response);
  return doc;
}

// One connection as the poll thread sees it.
struct AdminSocket::client {
  enum class phase {
    kReading,    // waiting for the rest of a request
    kAnswering,  // a handler thread has the request; nothing is polled
    kWriting,    // the answer is being written
    kLingering,  // writing side shut; input read and dropped until the client closes
  };
  int fd = -1;
  uint64_t id = 0;
  phase at = phase::kReading;
  uint32_t polled = 0;  // the events the descriptor is registered for (0: not registered)
  bool eof = false;     // the client has shut its writing side
  bool keepalive = false;
  requestScanner scanner;
  std::string out;
  size_t outPos = 0;
  platform::MonoTime lingerUntil = platform::kNoDeadline;
  size_t drained = 0;
};

void AdminSocket::submit(job j) {
  std::lock_guard<std::mutex> lk(mu_);
  jobs_.push_back(std::move(j));
  if (idleHandlers_ == 0 && handlerThreads_.size() < kHandlerThreads) {
    try {
      handlerThreads_.emplace_back([this] { handlerLoop(); });
      return;
    } catch (const std::system_error& e) {
      // Out of threads for now: the request waits for a running handler thread, or for the
      // next request to try again.
      log_->Warnf("Admin socket cannot start a handler thread: {}", e.what());
    }
  }
  jobsCv_.notify_one();
}

void AdminSocket::handlerLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idleHandlers_;
    jobsCv_.wait(lk, [&] { return closing_ || !jobs_.empty(); });
    --idleHandlers_;
    if (closing_) return;
    job j = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    bool keepalive = false;
    const ordered_json doc = answer(j.value, &keepalive);
    std::string text;
    try {
      text = encodeResponse(doc);
    } catch (const std::exception& e) {
      // Only a value that cannot be written as JSON gets here (the encoder replaces bad UTF-8).
      ordered_json fail = {{"status", "error"},
                           {"error", std::string("Failed to marshal response: ") + e.what()},
                           {"request", doc["request"]},
                           {"response", nullptr}};
      text = encodeResponse(fail);
    }
    lk.lock();
    answered_.push_back({j.id, std::move(text), keepalive});
    platform::detail::WakeFd(wakeFd_);
  }
}

void AdminSocket::pollLoop() {
  using phase = client::phase;
  std::unordered_map<uint64_t, std::unique_ptr<client>> clients;
  std::multimap<platform::MonoTime, uint64_t> lingering;
  uint64_t nextId = 1;
  size_t closedSinceTrim = 0;
  platform::MonoTime trimAt = platform::kNoDeadline;
  std::vector<uint8_t> chunk(16384);

  auto watch = [&](client& c, uint32_t events) {
    if (c.polled == events) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    const int op = events == 0 ? EPOLL_CTL_DEL : c.polled == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(epollFd_, op, c.fd, &ev) != 0) return false;
    c.polled = events;
    return true;
  };
  auto drop = [&](client& c) {
    if (c.at == phase::kLingering) {
      for (auto it = lingering.find(c.lingerUntil); it != lingering.end() &&
                                                    it->first == c.lingerUntil;
           ++it) {
        if (it->second == c.id) {
          lingering.erase(it);
          break;
        }
      }
    }
    ::close(c.fd);  // also takes it out of the epoll set
    clients.erase(c.id);
    if (++closedSinceTrim >= kTrimAfterClosed) trimAt = platform::MonoNow() + kTrimQuiet;
  };
  // After an answer was written: the next request, or the end of the connection.
  std::function<void(client&)> next;
  auto linger = [&](client& c) {
    if (c.eof || ::shutdown(c.fd, SHUT_WR) != 0 || !watch(c, EPOLLIN)) {
      drop(c);
      return;
    }
    // A client may still be sending (a request refused half-way). Closing with unread input
    // would reset the connection and could destroy the answer before the client reads it, so
    // the writing side is shut first and the rest is read and dropped for a short while.
    c.at = phase::kLingering;
    c.lingerUntil = platform::MonoNow() + kLinger;
    lingering.emplace(c.lingerUntil, c.id);
  };
  auto write = [&](client& c) {
    while (c.outPos < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        c.outPos += size_t(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!watch(c, EPOLLOUT)) drop(c);
        return;
      }
      log_->Debugf("Encode error: {}", platform::detail::ErrnoError("write", errno).text());
      drop(c);
      return;
    }
    std::string().swap(c.out);
    c.outPos = 0;
    if (c.keepalive) {
      next(c);
    } else {
      linger(c);
    }
  };
  // Takes a complete request (or the reason there is none) to a handler thread.
  auto hand = [&](client& c, platform::Result<std::string> value) {
    if (!watch(c, 0)) {
      drop(c);
      return;
    }
    c.at = phase::kAnswering;
    submit({c.id, std::move(value)});
  };
  next = [&](client& c) {
    c.at = phase::kReading;
    platform::Result<std::string> value;
    if (c.scanner.next(c.eof, &value)) {
      hand(c, std::move(value));
    } else if (!watch(c, EPOLLIN)) {
      drop(c);
    }
  };
  auto read = [&](client& c) {
    size_t taken = 0;
    while (taken < kReadTurn) {
      const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        // Reset: nobody is left to read an answer.
        drop(c);
        return;
      }
      taken += size_t(n);
      if (c.at == phase::kLingering) {
        c.drained += size_t(n);
        if (n == 0 || c.drained >= kLingerBytes) {
          drop(c);
          return;
        }
        continue;
      }
      if (n == 0) c.eof = true;
      c.scanner.feed(std::span(chunk.data(), size_t(n)));
      platform::Result<std::string> value;
      if (c.scanner.next(c.eof, &value)) {
        hand(c, std::move(value));
        return;
      }
    }
  };

  std::array<epoll_event, 64> events;
  for (;;) {
    platform::MonoTime wakeAt = trimAt;
    if (!lingering.empty()) wakeAt = std::min(wakeAt, lingering.begin()->first);
    int timeoutMs = -1;
    if (wakeAt != platform::kNoDeadline) {
      const auto left = wakeAt - platform::MonoNow();
      timeoutMs = left.count() <= 0
                      ? 0
                      : int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    const int n = ::epoll_wait(epollFd_, events.data(), int(events.size()), timeoutMs);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[size_t(i)].data.u64;
      if (id == 0) {
        uint64_t v;
        ssize_t r = ::read(wakeFd_, &v, sizeof v);
        (void)r;
        continue;
      }
      auto it = clients.find(id);
      if (it == clients.end()) continue;
      client& c = *it->second;
      if (c.at == phase::kWriting) {
        write(c);
      } else if (c.at == phase::kReading || c.at == phase::kLingering) {
        read(c);
      }
    }
    std::vector<int> fresh;
    std::vector<answered> done;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_) break;
      fresh.swap(accepted_);
      done.swap(answered_);
    }
    for (int fd : fresh) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
          (ss.ss_family == AF_INET || ss.ss_family == AF_INET6)) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      auto c = std::make_unique<client>();
      c->fd = fd;
      c->id = nextId++;
      client& ref = *c;
      clients.emplace(ref.id, std::move(c));
      if (!watch(ref, EPOLLIN)) drop(ref);
    }
    for (answered& a : done) {
      auto it = clients.find(a.id);
      if (it == clients.end()) continue;
      client& c = *it->second;
      c.at = phase::kWriting;
      c.out = std::move(a.text);
      c.outPos = 0;
      c.keepalive = a.keepalive;
      write(c);
    }
    const platform::MonoTime now = platform::MonoNow();
    while (!lingering.empty() && lingering.begin()->first <= now) {
      auto it = clients.find(lingering.begin()->second);
      lingering.erase(lingering.begin());
      if (it == clients.end()) continue;
      it->second->at = phase::kAnswering;  // already out of the lingering list
      drop(*it->second);
    }
    if (trimAt != platform::kNoDeadline && trimAt <= now) {
      // The connections of a burst were read, answered and freed on a handful of threads; what
      // the allocator kept of them goes back to the system.
      const platform::MonoTime t0 = platform::MonoNow();
      ::malloc_trim(0);
      log_->Debugf("Admin socket: {} connections closed, free memory returned in {} us",
                   closedSinceTrim,
                   std::chrono::duration_cast<std::chrono::microseconds>(platform::MonoNow() - t0)
                       .count());
      trimAt = platform::kNoDeadline;
      closedSinceTrim = 0;
    }
  }
  for (auto& [id, c] : clients) ::close(c->fd);
}

}  // namespace wayfold::admin
