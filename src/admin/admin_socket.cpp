// The admin socket:
//   1. Listen: parse the address; for a UNIX path, clean up a socket file left by a dead process
//      (refuse one a live process holds), listen, set 0660; log the listening line.
//   2. acceptLoop: one thread per accepted connection until Stop.
//   3. serve: read one JSON value at a time, answer it, go on while the request asked for
//      keepalive.
#include "src/admin/admin_socket.h"

#include <fcntl.h>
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
  std::unique_ptr<AdminSocket> a(new AdminSocket(log, std::move(l.value)));
  log->Infof("{} admin socket listening on {}", t.unix ? "UNIX" : "TCP", a->addr_);
  a->AddHandler("list", "List available commands", {},
                [s = a.get()](std::string_view) -> platform::Result<ordered_json> {
                  return {s->list(), {}};
                });
  a->acceptThread_ = std::thread([s = a.get()] { s->acceptLoop(); });
  return {std::move(a), {}};
}

AdminSocket::AdminSocket(std::shared_ptr<platform::Logger> log,
                         std::unique_ptr<platform::Listener> l)
    : log_(std::move(log)), listener_(std::move(l)), addr_(listener_->Addr()) {}

AdminSocket::~AdminSocket() {
  Stop();
  std::unique_lock<std::mutex> lk(connsMu_);
  closing_ = true;
  for (auto& [id, c] : conns_) c->Close();
  connsCv_.wait(lk, [&] { return conns_.empty(); });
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
    auto c = listener_->Accept();
    if (!c.ok()) {
      if (done_.load()) break;
      // Out of descriptors or a similar passing failure: try again without spinning the core.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::shared_ptr<platform::Conn> conn(std::move(c.value));
    std::lock_guard<std::mutex> lk(connsMu_);
    if (closing_) {
      conn->Close();
      continue;
    }
    const uint64_t id = nextConn_++;
    conns_.emplace(id, conn);
    std::thread([this, conn, id] { serve(conn, id); }).detach();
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

void AdminSocket::serve(std::shared_ptr<platform::Conn> c, uint64_t id) {
  requestReader reader([&c](std::span<uint8_t> b) { return c->Read(b); });
  for (;;) {
    bool keepalive = false;
    const ordered_json doc = answer(reader.next(), &keepalive);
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
    auto w = c->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (w.err) log_->Debugf("Encode error: {}", w.err.text());
    if (!keepalive || w.err) break;
  }
  // A client may still be sending (a request refused half-way). Closing with unread input would
  // reset the connection and could destroy the answer before the client reads it, so the
  // writing side is shut first and the rest is read and dropped for a short while.
  if (!c->CloseWrite()) {
    c->SetReadDeadline(platform::MonoNow() + kLinger);
    std::array<uint8_t, 16384> sink;
    size_t drained = 0;
    while (drained < kLingerBytes) {
      auto r = c->Read(sink);
      if (!r.ok()) break;
      drained += r.value;
    }
  }
  c->Close();
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(connsMu_);
    conns_.erase(id);
    last = conns_.empty();
    connsCv_.notify_all();
  }
  // A burst of clients leaves each connection thread's freed memory in the allocator's caches;
  // give it back once the last one is gone.
  if (last) ::malloc_trim(0);
}

}  // namespace wayfold::admin
