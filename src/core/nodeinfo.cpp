// Node information.
//
// Setting (once, at node creation): copy the configured members, add the build members unless
// privacy is on, serialise compactly, check the length, keep the bytes.
// Answering: 0x01 from anyone is answered with 0x02 and the kept bytes.
// Asking: record the callback for the key (a newer ask replaces it), send 0x01; a 0x02 from that
// key calls it once; the sweep drops asks older than config.expiry.
#include "src/core/nodeinfo.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "platform/hex.h"
#include "platform/signal.h"
#include "platform/slot.h"

namespace wayfold::core {

using platform::Error;
using platform::Result;
using Json = nlohmann::ordered_json;
// Objects with members in byte order of their names, as the wire form has them.
using SortedJson = nlohmann::json;

const Error& ErrNodeInfoTooLong() {
  static const Error e = Error::New("NodeInfo exceeds max length of 16384 bytes");
  return e;
}
const Error& ErrNoRemoteKey() {
  static const Error e = Error::New("No remote public key supplied");
  return e;
}
const Error& ErrNodeInfoTimeout() {
  static const Error e = Error::New("Timed out waiting for response");
  return e;
}

nodeinfoBuild defaultNodeinfoBuild() {
  nodeinfoBuild b;
#if defined(__x86_64__)
  b.arch = "amd64";
#elif defined(__aarch64__)
  b.arch = "arm64";
#elif defined(__i386__)
  b.arch = "386";
#elif defined(__arm__)
  b.arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  b.arch = "riscv64";
#else
  b.arch = "unknown";
#endif
  return b;
}

namespace {

// Configuration numbers arrive as doubles; whole numbers are written without a fraction, as the
// configuration showed them ("1", not "1.0").
SortedJson sortedCopy(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      SortedJson o = SortedJson::object();
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = sortedCopy(it.value());
      return o;
    }
    case Json::value_t::array: {
      SortedJson a = SortedJson::array();
      for (const Json& e : j) a.push_back(sortedCopy(e));
      return a;
    }
    case Json::value_t::number_float: {
      const double d = j.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) {
        return SortedJson(static_cast<int64_t>(d));
      }
      return SortedJson(d);
    }
    case Json::value_t::number_integer:
      return SortedJson(j.get<int64_t>());
    case Json::value_t::number_unsigned:
      return SortedJson(j.get<uint64_t>());
    case Json::value_t::string:
      return SortedJson(j.get<std::string>());
    case Json::value_t::boolean:
      return SortedJson(j.get<bool>());
    default:
      return SortedJson();
  }
}

}  // namespace

nodeinfo::nodeinfo(protoHost* host, nodeinfoConfig cfg) : host_(host), cfg_(cfg) {
  actor::Block(&inbox_, [this] { _cleanup(); });
}

nodeinfo::~nodeinfo() {
  gate_->close();
  actor::Block(&inbox_, [this] {
    if (sweep_) sweep_->Stop();
    callbacks_.clear();
  });
  actor::Drain(&inbox_);
}

Error nodeinfo::setNodeInfo(const Json& given, bool privacy, const nodeinfoBuild& build) {
  Error err;
  actor::Block(&inbox_, [&] { err = _setNodeInfo(given, privacy, build); });
  return err;
}

Error nodeinfo::_setNodeInfo(const Json& given, bool privacy, const nodeinfoBuild& build) {
  WAYFOLD_ASSERT_ON(inbox_);
  if (!given.is_null() && !given.is_object()) {
    return Error::New("NodeInfo marshalling failed: NodeInfo must be a JSON object");
  }
  SortedJson info = SortedJson::object();
  if (given.is_object()) info = sortedCopy(given);
  if (!privacy) {
    info["buildname"] = build.name;
    info["buildversion"] = build.version;
    info["buildplatform"] = build.platform;
    info["buildarch"] = build.arch;
  }
  std::string text;
  try {
    text = info.dump();
  } catch (const SortedJson::exception& e) {
    return Error::New(std::string("NodeInfo marshalling failed: ") + e.what());
  }
  if (text.size() > nodeinfoMaxLength) return ErrNodeInfoTooLong();
  myNodeInfo_ = std::move(text);
  return {};
}

void nodeinfo::handleRequest(const edPub& from) {
  inbox_.Act(nullptr, [this, from] { _sendRes(from); });
}

void nodeinfo::handleResponse(const edPub& from, std::vector<uint8_t> json) {
  inbox_.Act(nullptr,
             [this, from, json = std::move(json)]() mutable { _callback(from, std::move(json)); });
}

void nodeinfo::sendReq(const edPub& key, callback cb) {
  inbox_.Act(nullptr, [this, key, cb = std::move(cb)]() mutable { _sendReq(key, std::move(cb)); });
}

void nodeinfo::_sendRes(const edPub& to) {
  WAYFOLD_ASSERT_ON(inbox_);
  std::vector<uint8_t> msg{typeProtoNodeInfoResponse};
  msg.insert(msg.end(), myNodeInfo_.begin(), myNodeInfo_.end());
  host_->writeProto(to, msg);
}

void nodeinfo::_sendReq(const edPub& key, callback cb) {
  WAYFOLD_ASSERT_ON(inbox_);
  if (cb) callbacks_[key] = pending{std::move(cb), platform::MonoNow()};
  const uint8_t msg[] = {typeProtoNodeInfoRequest};
  host_->writeProto(key, msg);
}

void nodeinfo::_callback(const edPub& from, std::vector<uint8_t> json) {
  WAYFOLD_ASSERT_ON(inbox_);
  auto it = callbacks_.find(from);
  if (it == callbacks_.end()) return;  // never asked, answered already, or swept
  callback cb = std::move(it->second.call);
  callbacks_.erase(it);
  cb(std::string(json.begin(), json.end()));
}

void nodeinfo::_cleanup() {
  WAYFOLD_ASSERT_ON(inbox_);
  const platform::MonoTime now = platform::MonoNow();
  for (auto it = callbacks_.begin(); it != callbacks_.end();) {
    if (now - it->second.created > cfg_.expiry) {
      it = callbacks_.erase(it);
    } else {
      ++it;
    }
  }
  sweep_ = overlay::network::gatedTimer(gate_, &inbox_, cfg_.sweep, [this] { _cleanup(); });
}

Result<Json> nodeinfo::adminGetNodeInfo(std::string_view raw) {
  Result<std::string> req = decodeKeyRequest(raw, "GetNodeInfoRequest");
  if (!req.ok()) return {{}, req.err};
  if (req.value.empty()) return {{}, ErrNoRemoteKey()};
  std::vector<uint8_t> bytes;
  if (Error e = platform::HexDecode(req.value, &bytes)) {
    return {{}, Error::Wrap("Failed to decode public key: ", e)};
  }
  const edPub key = keyFromBytes(bytes);

  // The slot holds the one answer; the callback never waits, even after this call gave up.
  auto slot = std::make_shared<platform::Slot<std::string>>();
  sendReq(key, [slot](std::string json) {
    platform::Signal noWait;
    noWait.Raise();
    slot->Put(std::move(json), noWait);
  });
  platform::Signal never;
  std::optional<std::string> json = slot->Take(never, platform::MonoNow() + cfg_.adminWait);
  if (!json) return {{}, ErrNodeInfoTimeout()};
  Result<Json> j = rawAnswer(*json);
  if (!j.ok()) return {{}, j.err};
  Json out = Json::object();
  out[platform::HexEncode(bytes)] = std::move(j.value);
  return {std::move(out), {}};
}

std::string nodeinfo::myNodeInfo() {
  std::string s;
  actor::Block(&inbox_, [&] { s = myNodeInfo_; });
  return s;
}

size_t nodeinfo::TEST_pending() {
  size_t n = 0;
  actor::Block(&inbox_, [&] { n = callbacks_.size(); });
  return n;
}

}  // namespace wayfold::core
