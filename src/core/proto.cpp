// The in-band protocol handler.
//
// Receiving (handleProto, reader thread):
//   1. empty message: ignored;
//   2. by protocol type: node-information request or response to the nodeinfo actor, debug to
//      _handleDebug on this actor, anything else ignored.
// _handleDebug answers requests (1, 3, 5) for any sender and hands responses (2, 4, 6) to the
// pending query of that kind for the sender, if any.
//
// Asking (admin thread): decode the key, queue the query here with a callback that fills a
// one-message slot, wait at most config.adminWait for it, build the response record.
#include "src/core/proto.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/hex.h"
#include "platform/signal.h"
#include "platform/slot.h"
#include "src/address/address.h"
#include "src/core/nodeinfo.h"

namespace wayfold::core {

using platform::Error;
using platform::Result;
using Json = nlohmann::ordered_json;

const Error& ErrProtoTimeout() {
  static const Error e = Error::New("timeout");
  return e;
}

namespace {

// Names the kind of a JSON value for decoding errors. Integer, unsigned and floating values share
// the default branch, so 5 and 5.5 both read "number".
std::string_view jsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

// A null request, a missing "key" and a null "key" all succeed with an empty string, so each
// caller decides what empty means; adminGetNodeInfo turns it into ErrNoRemoteKey. A key of another
// kind fails: {"key":5} for DebugGetSelfRequest gives "cannot unmarshal number into
// DebugGetSelfRequest.key of type string".
Result<std::string> decodeKeyRequest(std::string_view raw, std::string_view record) {
  // The last argument turns parser exceptions off; malformed text comes back as a discarded value,
  // which has to be tested before any other use of j.
  Json j = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (j.is_discarded()) {
    return {{}, Error::New(fmt::format("invalid JSON in the request for {}", record))};
  }
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return {{}, Error::New(fmt::format("cannot unmarshal {} into {}", jsonKind(j), record))};
  }
  auto it = j.find("key");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return {{},
            Error::New(fmt::format("cannot unmarshal {} into {}.key of type string", jsonKind(*it),
                                   record))};
  }
  return {it->get<std::string>(), {}};
}

// The length is not checked and no error is given: 3 bytes fill the front and leave 29 zeros, 40
// bytes lose the last 8.
edPub keyFromBytes(std::span<const uint8_t> bytes) {
  edPub k{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), k.size()), k.begin());
  return k;
}

// Parses with exceptions on, unlike decodeKeyRequest, because the parser's message becomes part of
// the error. An empty answer is a parse error too.
Result<Json> rawAnswer(std::string_view json) {
  try {
    return {Json::parse(json.begin(), json.end()), {}};
  } catch (const Json::exception& e) {
    return {{}, Error::New(std::string("Failed to marshal response: ") + e.what())};
  }
}

// ---------------------------------------------------------------------------------------------

protoHandler::protoHandler(protoHost* host, protoConfig cfg, const nodeinfoConfig& niCfg)
    : host_(host), cfg_(cfg), nodeinfo_(std::make_unique<class nodeinfo>(host, niCfg)) {}

// The order matters. Closing the gate first keeps timers from posting new work, the maps are then
// emptied on the actor that owns them, and the drain lets messages that captured `this` finish
// while the members still exist. Callbacks of queries still pending are dropped without being
// called.
protoHandler::~protoHandler() {
  gate_->close();
  actor::Block(&inbox_, [this] {
    for (reqMap* m : {&selfRequests_, &peersRequests_, &treeRequests_}) {
      for (auto& [k, r] : *m) r->timer->Stop();
      m->clear();
    }
  });
  actor::Drain(&inbox_);
  nodeinfo_.reset();
}

void protoHandler::handleProto(const edPub& from, std::span<const uint8_t> msg) {
  if (msg.empty()) return;
  // The body is copied because `msg` is only a view of the caller's bytes, while the actors use
  // the body after this call has returned.
  std::vector<uint8_t> rest(msg.begin() + 1, msg.end());
  switch (msg[0]) {
    case typeProtoNodeInfoRequest:
      nodeinfo_->handleRequest(from);
      break;
    case typeProtoNodeInfoResponse:
      nodeinfo_->handleResponse(from, std::move(rest));
      break;
    case typeProtoDebug: {
      inbox_.Act(nullptr, [this, from, rest = std::move(rest)]() mutable {
        _handleDebug(from, std::move(rest));
      });
      break;
    }
    default:
      break;  // typeProtoDummy and unknown types
  }
}

void protoHandler::_handleDebug(const edPub& from, std::vector<uint8_t> body) {
  WAYFOLD_ASSERT_ON(inbox_);
  // A message of the single byte 255 gets this far with nothing after it, so there is no debug
  // type to read.
  if (body.empty()) return;
  const uint8_t type = body[0];
  std::vector<uint8_t> rest(body.begin() + 1, body.end());
  switch (type) {
    case typeDebugGetSelfRequest: {
      protoHost::selfView self = host_->protoSelf();
      std::string text;
      try {
        // Member order is that of the names: "key", then "routing_entries".
        Json j = Json::object();
        j["key"] = platform::HexEncode(self.key);
        // The count travels as decimal text, not as a JSON number: 12 is sent as "12".
        j["routing_entries"] = std::to_string(self.routingEntries);
        text = j.dump();
      } catch (const Json::exception&) {
        return;  // nothing is sent when the answer cannot be serialised
      }
      std::vector<uint8_t> msg{typeProtoDebug, typeDebugGetSelfResponse};
      msg.insert(msg.end(), text.begin(), text.end());
      host_->writeProto(from, msg);
      break;
    }
    case typeDebugGetPeersRequest: {
      std::vector<edPub> keys;
      // Links without a key leave no gap in the answer, so a key's position there can differ from
      // its position in the peer view.
      for (const auto& k : host_->protoPeers()) {
        if (k) keys.push_back(*k);
      }
      _sendKeys(from, typeDebugGetPeersResponse, keys);
      break;
    }
    case typeDebugGetTreeRequest:
      _sendKeys(from, typeDebugGetTreeResponse, host_->protoTree());
      break;
    case typeDebugGetSelfResponse:
      _handleResponse(selfRequests_, from, std::move(rest));
      break;
    case typeDebugGetPeersResponse:
      _handleResponse(peersRequests_, from, std::move(rest));
      break;
    case typeDebugGetTreeResponse:
      _handleResponse(treeRequests_, from, std::move(rest));
      break;
    default:
      break;  // typeDebugDummy and unknown types
  }
}

void protoHandler::_sendKeys(const edPub& to, uint8_t type, const std::vector<edPub>& keys) {
  // The keys end where the body plus two bytes would pass the node's MTU.
  const uint64_t mtu = host_->protoMTU();
  std::vector<uint8_t> msg{typeProtoDebug, type};
  size_t body = 0;
  for (const edPub& k : keys) {
    // The 2 stands for the two type bytes already in msg. With an MTU of 100, three 32-byte keys
    // fit (96 + 2 = 98) and a fourth would need 130, so the rest of the list is left out with no
    // sign to the receiver. Below 34 the answer is the type bytes alone.
    if (body + k.size() + 2 > mtu) break;
    msg.insert(msg.end(), k.begin(), k.end());
    body += k.size();
  }
  host_->writeProto(to, msg);
}

// Messages carry no query number, so an answer is matched by kind and sender alone; a late answer
// to a replaced query therefore completes the newer one. The entry leaves the map before the
// callback runs, so a repeated response finds nothing and the callback runs at most once.
void protoHandler::_handleResponse(reqMap& m, const edPub& from, std::vector<uint8_t> body) {
  auto it = m.find(from);
  if (it == m.end()) return;  // late, unsolicited or replaced
  std::shared_ptr<reqInfo> r = std::move(it->second);
  m.erase(it);
  r->timer->Stop();
  if (r->callback) r->callback(std::move(body));
}

void protoHandler::_sendRequest(reqMap& m, uint8_t type, const edPub& key, responseCallback cb) {
  WAYFOLD_ASSERT_ON(inbox_);
  if (auto it = m.find(key); it != m.end()) {
    it->second->timer->Stop();
    m.erase(it);
  }
  auto r = std::make_shared<reqInfo>();
  r->callback = std::move(cb);
  // The timer belongs to the record, so a strong pointer in its own closure would form a cycle and
  // keep both alive.
  std::weak_ptr<reqInfo> w = r;
  r->timer = overlay::network::gatedTimer(gate_, &inbox_, cfg_.requestExpiry, [&m, key, w] {
    auto it = m.find(key);
    // Comparing identity, not just the key, protects a newer query: an expiry already posted when
    // its query was replaced finds another record under the key and leaves it. Expiry drops the
    // callback without calling it, so a caller needs its own time limit.
    if (it != m.end() && it->second == w.lock()) m.erase(it);
  });
  m[key] = std::move(r);
  const uint8_t msg[] = {typeProtoDebug, type};
  host_->writeProto(key, msg);
}

void protoHandler::sendGetSelfRequest(const edPub& key, responseCallback cb) {
  inbox_.Act(nullptr, [this, key, cb = std::move(cb)]() mutable {
    _sendRequest(selfRequests_, typeDebugGetSelfRequest, key, std::move(cb));
  });
}

void protoHandler::sendGetPeersRequest(const edPub& key, responseCallback cb) {
  inbox_.Act(nullptr, [this, key, cb = std::move(cb)]() mutable {
    _sendRequest(peersRequests_, typeDebugGetPeersRequest, key, std::move(cb));
  });
}

void protoHandler::sendGetTreeRequest(const edPub& key, responseCallback cb) {
  inbox_.Act(nullptr, [this, key, cb = std::move(cb)]() mutable {
    _sendRequest(treeRequests_, typeDebugGetTreeRequest, key, std::move(cb));
  });
}

// Runs on the admin thread and blocks it until the answer or the deadline. The map is passed as a
// member pointer and only reached on the inbox; `keys` says whether the body is packed keys or
// JSON.
Result<Json> protoHandler::adminQuery(std::string_view raw, std::string_view record,
                                      reqMap protoHandler::*m, uint8_t type, bool keys) {
  Result<std::string> req = decodeKeyRequest(raw, record);
  if (!req.ok()) return {{}, req.err};
  std::vector<uint8_t> bytes;
  if (Error e = platform::HexDecode(req.value, &bytes)) return {{}, e};
  const edPub key = keyFromBytes(bytes);

  // The slot holds the one answer; the callback never waits, even after this call gave up.
  auto slot = std::make_shared<platform::Slot<std::vector<uint8_t>>>();
  // The callback shares ownership of the slot, since the query may stay pending long after this
  // call has returned and its answer still needs somewhere to go.
  responseCallback cb = [slot](std::vector<uint8_t> body) {
    platform::Signal noWait;
    noWait.Raise();
    slot->Put(std::move(body), noWait);
  };
  inbox_.Act(nullptr, [this, m, type, key, cb = std::move(cb)]() mutable {
    _sendRequest(this->*m, type, key, std::move(cb));
  });
  // This signal is never raised, so only an answer or the deadline ends the wait.
  platform::Signal never;
  std::optional<std::vector<uint8_t>> body =
      slot->Take(never, platform::MonoNow() + cfg_.adminWait);
  // The query is not withdrawn here; it stays pending until it is answered, replaced or expired. A
  // call whose query was replaced by another for the same key also ends here.
  if (!body) return {{}, ErrProtoTimeout()};

  const std::string addr = address::AddrForKey(key)->String();
  Json out = Json::object();
  if (!keys) {
    Result<Json> j =
        rawAnswer(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!j.ok()) return {{}, j.err};
    out[addr] = std::move(j.value);
    return {std::move(out), {}};
  }
  Json inner = Json::object();
  Json list = Json::array();
  // Only whole keys are read: a body of 70 bytes yields the keys at 0 and 32, and the last 6 bytes
  // are ignored.
  for (size_t off = 0; off + 32 <= body->size(); off += 32) {
    list.push_back(platform::HexEncode(std::span<const uint8_t>(body->data() + off, 32)));
  }
  // With no whole key in the body the address maps to an empty object, without a "keys" member.
  if (!list.empty()) inner["keys"] = std::move(list);
  out[addr] = std::move(inner);
  return {std::move(out), {}};
}

Result<Json> protoHandler::adminGetSelf(std::string_view raw) {
  return adminQuery(raw, "DebugGetSelfRequest", &protoHandler::selfRequests_,
                    typeDebugGetSelfRequest, false);
}

Result<Json> protoHandler::adminGetPeers(std::string_view raw) {
  return adminQuery(raw, "DebugGetPeersRequest", &protoHandler::peersRequests_,
                    typeDebugGetPeersRequest, true);
}

Result<Json> protoHandler::adminGetTree(std::string_view raw) {
  return adminQuery(raw, "DebugGetTreeRequest", &protoHandler::treeRequests_,
                    typeDebugGetTreeRequest, true);
}

// Nothing is rolled back on failure: an error at the third command leaves the first two
// registered, with handlers that hold `this`.
Error protoHandler::registerAdmin(AdminRegistrar& r) {
  if (Error e = r.AddHandler(
          "getNodeInfo", "Request nodeinfo from a remote node by its public key", {"key"},
          [this](std::string_view raw) { return nodeinfo_->adminGetNodeInfo(raw); })) {
    return e;
  }
  if (Error e = r.AddHandler("debug_remoteGetSelf", "Debug use only", {"key"},
                             [this](std::string_view raw) { return adminGetSelf(raw); })) {
    return e;
  }
  if (Error e = r.AddHandler("debug_remoteGetPeers", "Debug use only", {"key"},
                             [this](std::string_view raw) { return adminGetPeers(raw); })) {
    return e;
  }
  return r.AddHandler("debug_remoteGetTree", "Debug use only", {"key"},
                      [this](std::string_view raw) { return adminGetTree(raw); });
}

// Counts on the inbox, where the maps may be read. Requests pending in nodeinfo are not included;
// it has its own count.
size_t protoHandler::TEST_pending() {
  size_t n = 0;
  actor::Block(&inbox_,
               [&] { n = selfRequests_.size() + peersRequests_.size() + treeRequests_.size(); });
  return n;
}

}  // namespace wayfold::core
