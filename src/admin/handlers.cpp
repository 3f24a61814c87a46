/*
 * Turns admin requests into JSON answers about the node and registers the handlers that do so. A
 * request's raw argument text goes through decodeArgs, which rejects malformed or non-object
 * input; the handler then queries or changes the node through coreView and builds an ordered_json
 * whose members come out in insertion order. The handlers hold the view by reference and run after
 * setup has returned. The lookup record is the state kept here: the logger callback writes it, the
 * "lookups" command reads and prunes it, and its mutex guards both.
 */
#include "src/admin/handlers.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/hex.h"
#include "platform/url.h"
#include "src/address/address.h"

namespace wayfold::admin {

using nlohmann::ordered_json;
using platform::Error;
using platform::Result;

namespace {

// Age limit counted from the latest lookup of a key, since record() overwrites the stored time.
constexpr auto kLookupRecordAge = std::chrono::hours(24);

// Names a JSON value's type for error messages; signed, unsigned and floating numbers all read as
// "number". Null, objects and the remaining types fall to "value", so {"uri":{}} is reported as a
// value.
const char* jsonKind(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Decodes a command's arguments as its request object: an object (or null, which leaves the
// request empty and sets *isNull). Member names are matched without regard to case.
Error decodeArgs(std::string_view raw, ordered_json* obj, bool* isNull = nullptr) {
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw, and
  // empty text counts as a syntax error. The discarded check has to come before the others, which
  // assume a parsed value.
  ordered_json v = ordered_json::parse(raw, nullptr, false);
  if (v.is_discarded()) return Error::New("invalid arguments: not JSON");
  // Reported separately because the branch below turns null into an empty object, after which the
  // caller could not tell null from {}.
  if (isNull) *isNull = v.is_null();
  if (v.is_null()) {
    *obj = ordered_json::object();
    return {};
  }
  if (!v.is_object()) {
    return Error::New(fmt::format("json: cannot unmarshal {} into the request object", jsonKind(v)));
  }
  *obj = std::move(v);
  return {};
}

// A text member of a request object, matched without regard to case (last one wins).
Error textField(const ordered_json& obj, std::string_view name, std::string* out) {
  // `name` has to be given in lower case, since only the member's key is folded. The loop goes on
  // after a match, so {"uri":"a","URI":"b"} yields "b".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string k = it.key();
    // tolower needs an unsigned char value or EOF; the unsigned parameter keeps bytes above 0x7f
    // within that range.
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    if (k != name) continue;
    // A null member counts as absent: *out keeps what it held, either the caller's initial value
    // or an earlier match.
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) {
      return Error::New(fmt::format("json: cannot unmarshal {} into the field \"{}\" of type string",
                                    jsonKind(it.value()), name));
    }
    *out = it.value().get<std::string>();
  }
  return {};
}

std::string keyHex(std::span<const uint8_t> k) { return platform::HexEncode(k); }
// Text of the address derived from the key, or an empty string when AddrForKey yields none.
std::string addrOf(std::span<const uint8_t> k) {
  auto a = address::AddrForKey(k);
  return a ? a->String() : std::string();
}
// Fractional seconds, so 1500 ms becomes 1.5.
double seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

using handlerResult = Result<ordered_json>;

// An argument-free command: the arguments must still decode as an object.
core::AdminHandlerFunc plain(std::function<ordered_json()> f) {
  return [f = std::move(f)](std::string_view raw) -> handlerResult {
    // The decoded object is dropped; decoding is done for its error alone, so [1] fails while
    // null, {} and unknown members pass.
    ordered_json obj;
    if (Error e = decodeArgs(raw, &obj)) return {{}, e};
    return {f(), {}};
  };
}

template <class T>
void sortByKey(std::vector<T>& v) {
  // Compares keys by their hex text, encoding both sides at every comparison. The stable sort
  // leaves entries with equal keys in the order the view returned them.
  std::stable_sort(v.begin(), v.end(),
                   [](const T& a, const T& b) { return keyHex(a.Key) < keyHex(b.Key); });
}

// Builds the handler for both adding and removing, with `add` choosing the node call. The checks
// run first, so the node is reached only when the arguments decode, both fields are text, null or
// absent, and the URI parses.
core::AdminHandlerFunc peerOp(coreView& view, bool add) {
  return [&view, add](std::string_view raw) -> handlerResult {
    ordered_json obj;
    bool isNull = false;
    if (Error e = decodeArgs(raw, &obj, &isNull)) return {{}, e};
    // decodeArgs accepts null, but it is refused here, while {} goes on to the URI parse with two
    // empty strings.
    if (isNull) return {{}, Error::New("no arguments given: expected \"uri\" and \"interface\"")};
    std::string uri, intf;
    if (Error e = textField(obj, "uri", &uri)) return {{}, e};
    if (Error e = textField(obj, "interface", &intf)) return {{}, e};
    // The parse result serves as a check; the view gets the original text, not a rebuilt URL.
    auto u = platform::ParseURL(uri);
    if (!u.ok()) return {{}, Error::Wrap("unable to parse peering URI: ", u.err)};
    Error e = add ? view.AddPeer(uri, intf) : view.RemovePeer(uri, intf);
    if (e) return {{}, e};
    return {ordered_json::object(), {}};
  };
}

}  // namespace

std::string DataUnitString(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  constexpr double kb = 1024.0, mb = kb * 1024, gb = mb * 1024, tb = gb * 1024;
  if (b > tb) return fmt::format("{:2.0f}tb", b / tb);
  if (b > gb) return fmt::format("{:2.0f}gb", b / gb);
  if (b > mb) return fmt::format("{:2.0f}mb", b / mb);
  return fmt::format("{:2.0f}kb", b / kb);
}

// Gathers the commands in a table, then registers them. `build` is copied into the getSelf
// handler, while the view is captured by reference.
Error SetupAdminHandlers(core::AdminRegistrar& reg, coreView& view, buildInfo build) {
  struct cmd {
    const char* name;
    const char* desc;
    std::vector<std::string> args;
    core::AdminHandlerFunc f;
  };
  std::vector<cmd> cmds;
  cmds.push_back({"getSelf", "Show details about this node", {}, plain([&view, build] {
                    const core::SelfInfo self = view.GetSelf();
                    const core::edPub key = view.PublicKey();
                    return ordered_json{{"build_name", build.name},
                                        {"build_version", build.version},
                                        {"key", keyHex(key)},
                                        {"address", addrOf(key)},
                                        {"routing_entries", self.RoutingEntries},
                                        {"subnet", view.SubnetText()}};
                  })});
  cmds.push_back({"getPeers", "Show directly connected peers", {}, plain([&view] {
                    std::vector<core::PeerInfo> peers = view.GetPeers();
                    // Port first, then priority, with ties left in the view's order. Two peers on
                    // port 0 with priorities 3 and 0 swap places, and a peer on port 1 follows
                    // both.
                    std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
                      if (a.Port != b.Port) return a.Port < b.Port;
                      return a.Priority < b.Priority;
                    });
                    // Read once, so that the error ages in one answer are measured from the same
                    // instant.
                    const platform::WallTime now = platform::WallNow();
                    ordered_json list = ordered_json::array();
                    for (const core::PeerInfo& p : peers) {
                      // Built member by member because several are left out when empty or zero;
                      // the order of assignment is the order of output.
                      ordered_json e;
                      if (!p.URI.empty()) e["remote"] = p.URI;
                      e["up"] = p.Up;
                      e["inbound"] = p.Inbound;
                      // A key of another length is treated as not known: "address" is left out,
                      // but "key" stays in the object as an empty string.
                      const bool haveKey = p.Key.size() == 32;
                      if (haveKey) e["address"] = addrOf(p.Key);
                      e["key"] = haveKey ? keyHex(p.Key) : std::string();
                      e["port"] = p.Port;
                      e["priority"] = p.Priority;
                      if (p.RXBytes != 0) e["bytes_recvd"] = p.RXBytes;
                      if (p.TXBytes != 0) e["bytes_sent"] = p.TXBytes;
                      if (p.Uptime.count() != 0) e["uptime"] = seconds(p.Uptime);
                      if (p.LastError) {
                        e["last_error"] = p.LastError.text();
                        // An elapsed time in nanoseconds, not a timestamp: an error two seconds
                        // ago gives about 2000000000.
                        e["last_error_time"] =
                            std::chrono::duration_cast<std::chrono::nanoseconds>(now -
                                                                                 p.LastErrorTime)
                                .count();
                      }
                      list.push_back(std::move(e));
                    }
                    return ordered_json{{"peers", std::move(list)}};
                  })});
  cmds.push_back({"getTree", "Show known Tree entries", {}, plain([&view] {
                    auto tree = view.GetTree();
                    sortByKey(tree);
                    ordered_json list = ordered_json::array();
                    for (const auto& t : tree) {
                      // nlohmann reads a brace list made up of string-first pairs as an object, so
                      // this appends one object per entry. Paths and sessions use the same form.
                      list.push_back({{"address", addrOf(t.Key)},
                                      {"key", keyHex(t.Key)},
                                      {"parent", keyHex(t.Parent)},
                                      {"sequence", t.Sequence}});
                    }
                    return ordered_json{{"tree", std::move(list)}};
                  })});
  cmds.push_back({"getPaths", "Show established paths through this node", {}, plain([&view] {
                    auto paths = view.GetPaths();
                    sortByKey(paths);
                    ordered_json list = ordered_json::array();
                    for (const auto& p : paths) {
                      list.push_back({{"address", addrOf(p.Key)},
                                      {"key", keyHex(p.Key)},
                                      {"path", p.Path},
                                      {"sequence", p.Sequence}});
                    }
                    return ordered_json{{"paths", std::move(list)}};
                  })});
  cmds.push_back({"getSessions", "Show established traffic sessions with remote nodes", {},
                  plain([&view] {
                    auto sessions = view.GetSessions();
                    sortByKey(sessions);
                    ordered_json list = ordered_json::array();
                    for (const auto& s : sessions) {
                      list.push_back({{"address", addrOf(s.Key)},
                                      {"key", keyHex(s.Key)},
                                      {"bytes_recvd", s.RXBytes},
                                      {"bytes_sent", s.TXBytes},
                                      {"uptime", seconds(s.Uptime)}});
                    }
                    return ordered_json{{"sessions", std::move(list)}};
                  })});
  cmds.push_back({"addPeer", "Add a peer to the peer list", {"uri", "interface"},
                  peerOp(view, true)});
  cmds.push_back({"removePeer", "Remove a peer from the peer list", {"uri", "interface"},
                  peerOp(view, false)});
  for (cmd& c : cmds) {
    // The function can be moved out because the table is discarded on return. Nothing here removes
    // handlers that were added before a failure.
    if (Error e = reg.AddHandler(c.name, c.desc, c.args, std::move(c.f))) return e;
  }
  return {};
}

// Keeps one entry per source key: a repeated lookup replaces both path and time, which restarts
// its 24 hours.
void lookupRecord::record(const overlay::network::DebugLookupInfo& info) {
  std::lock_guard<std::mutex> lk(mu_);
  infos_[info.Key] = entry{info.Path, now_()};
}

// Lists and prunes in one pass under the lock, so a lookup logged meanwhile waits and shows up in
// the next dump. Output follows the map's key order. Pruning happens here and not in record().
ordered_json lookupRecord::dump() {
  ordered_json list = ordered_json::array();
  std::lock_guard<std::mutex> lk(mu_);
  const platform::WallTime now = now_();
  for (auto it = infos_.begin(); it != infos_.end();) {
    const entry& e = it->second;
    // Listing comes before the age check, and has to come before erase(), which would leave `e`
    // dangling.
    list.push_back(
        {{"addr", addrOf(it->first)},
         {"key", keyHex(it->first)},
         {"path", e.path},
         {"time", std::chrono::duration_cast<std::chrono::seconds>(e.time.time_since_epoch())
                      .count()}});
    // Strictly greater: an entry exactly 24 hours old survives, while one of 25 hours goes after
    // being listed. erase() returns the next iterator, so only the other branch advances.
    if (now - e.time > kLookupRecordAge) {
      it = infos_.erase(it);
    } else {
      ++it;
    }
  }
  return {{"infos", std::move(list)}};
}

Error SetupLookups(core::AdminRegistrar& reg, coreView& view, std::shared_ptr<lookupRecord> rec) {
  // Both closures hold the shared pointer, so the record lives as long as either the logger or the
  // handler does. Installing the logger first means lookups are already being recorded when the
  // command becomes available.
  view.SetLookupLogger(
      [rec](const overlay::network::DebugLookupInfo& info) { rec->record(info); });
  return reg.AddHandler("lookups", "Dump a record of lookups received in the past hour", {},
                        plain([rec] { return rec->dump(); }));
}

}  // namespace wayfold::admin
