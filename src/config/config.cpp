/*
 * Builds, reads, checks and writes the node's configuration. ReadFrom takes the whole stream,
 * converts UTF-16 if it finds a byte order mark, starts from the defaults of GenerateConfig and
 * lets UnmarshalHJSON overwrite the fields the document names. GenerateConfig and UnmarshalHJSON
 * both finish with PostProcess, which loads a key file if one is named, checks the key length and
 * brings the certificate in line with the key; code that changes the key by itself has to call it
 * afterwards. Going out, ToJson builds one ordered tree that both MarshalHJSON and MarshalJSON
 * print.
 */
#include "src/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/hex.h"
#include "platform/utf16.h"

#ifndef WAYFOLD_DEFAULT_ADMIN_LISTEN
#define WAYFOLD_DEFAULT_ADMIN_LISTEN ""
#endif

namespace wayfold::config {

using platform::Error;
using platform::Json;

namespace {

// ---- Field comments, written above each field of the Hjson form ----

const std::map<std::string, std::vector<std::string>, std::less<>>& Comments() {
  // Allocated once and never freed, so the references handed out stay valid until the process
  // ends; std::less<> lets FieldComment search with a string_view without building a std::string.
  static const auto* comments = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"PrivateKey", {"Your private key. DO NOT share this with anyone!"}},
      {"PrivateKeyPath", {"The path to your private key file in PEM format."}},
      {"Peers",
       {"List of connection strings for outbound peer connections in URI format,",
        "e.g. tls://a.b.c.d:e or socks://a.b.c.d:e/f.g.h.i:j. These connections",
        "will obey the operating system routing table, therefore you should",
        "use this section when you may connect via different interfaces."}},
      {"InterfacePeers",
       {"List of connection strings for outbound peer connections in URI format,",
        "arranged by source interface, e.g. { \"eth0\": [ \"tls://a.b.c.d:e\" ] }.",
        "Note that SOCKS peerings will NOT be affected by this option and should",
        "go in the \"Peers\" section instead."}},
      {"Listen",
       {"Listen addresses for incoming connections. You will need to add",
        "listeners in order to accept incoming peerings from non-local nodes.",
        "Multicast peer discovery will work regardless of any listeners set",
        "here. Each listener should be specified in URI format as above, e.g.",
        "tls://0.0.0.0:0 or tls://[::]:0 to listen on all interfaces."}},
      {"AdminListen",
       {"Listen address for admin connections. Default is to listen for local",
        "connections either on TCP/9001 or a UNIX socket depending on your",
        "platform. Use this value for velmoractl -endpoint=X. To disable",
        "the admin socket, use the value \"none\" instead."}},
      {"MulticastInterfaces",
       {"Configuration for which interfaces multicast peer discovery should be",
        "enabled on. Each entry in the list should be a json object which may",
        "contain Regex, Beacon, Listen, and Port. Regex is a regular expression",
        "which is matched against an interface name, and interfaces use the",
        "first configuration that they match gainst. Beacon configures whether",
        "or not the node should send link-local multicast beacons to advertise",
        "their presence, while listening for incoming connections on Port.",
        "Listen controls whether or not the node listens for multicast beacons",
        "and opens outgoing connections."}},
      {"AllowedPublicKeys",
       {"List of peer public keys to allow incoming peering connections",
        "from. If left empty/undefined then all connections will be allowed",
        "by default. This does not affect outgoing peerings, nor does it",
        "affect link-local peers discovered via multicast."}},
      {"IfName",
       {"Local network interface name for TUN adapter, or \"auto\" to select",
        "an interface automatically, or \"none\" to run without TUN."}},
      {"IfMTU",
       {"Maximum Transmission Unit (MTU) size for your local TUN interface.",
        "Default is the largest supported size for your platform. The lowest",
        "possible value is 1280."}},
      {"NodeInfoPrivacy",
       {"By default, nodeinfo contains some defaults including the platform,",
        "architecture and Velmora version. These can help when surveying",
        "the network and diagnosing network routing problems. Enabling",
        "nodeinfo privacy prevents this, so that only items specified in",
        "\"NodeInfo\" are sent back if specified."}},
      {"NodeInfo",
       {"Optional node info. This must be a { \"key\": \"value\", ... } map",
        "or set as null. This is entirely optional but, if set, is visible",
        "to the whole network on request."}},
  };
  return *comments;
}

// ---- Decoding ----

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// The argument where is the path to the value, so a bad list entry reads like: config: Peers[1]:
// expected a string, found a number.
Error TypeError(const std::string& where, const char* want, const Json& got) {
  return Error::New(fmt::format("config: {}: expected {}, found {}", where, want, TypeName(got)));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// JSON null leaves scalars as they are and empties lists and maps.
Error DecodeString(const Json& v, const std::string& where, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(where, "a string", v);
  *out = v.get<std::string>();
  return {};
}

Error DecodeBool(const Json& v, const std::string& where, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(where, "a boolean", v);
  *out = v.get<bool>();
  return {};
}

Error DecodeUnsigned(const Json& v, const std::string& where, std::uint64_t max,
                     std::uint64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(where, "a number", v);
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    return Error::New(fmt::format("config: {}: {} is negative", where, v.get<std::int64_t>()));
  } else {
    const double d = v.get<double>();
    // The floor test refuses 1.5 and also NaN, which equals nothing. 18446744073709551616 is 2 to
    // the 64th, the first double too large for the cast below, whose result would otherwise be
    // undefined; 1500.0 passes and becomes 1500.
    if (d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) {
      return Error::New(fmt::format("config: {}: {} is not an unsigned integer", where, d));
    }
    n = static_cast<std::uint64_t>(d);
  }
  if (n > max) return Error::New(fmt::format("config: {}: {} is larger than {}", where, n, max));
  *out = n;
  return {};
}

Error DecodeStrings(const Json& v, const std::string& where, std::vector<std::string>* out) {
  // Replaces the list rather than adding to it, so defaults do not linger beside configured
  // entries. On a bad entry, the ones before it stay in *out.
  out->clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(where, "a list of strings", v);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) return TypeError(fmt::format("{}[{}]", where, i), "a string", v[i]);
    out->push_back(v[i].get<std::string>());
  }
  return {};
}

Error DecodeKeyBytes(const Json& v, const std::string& where, KeyBytes* out) {
  // clear only sets the size to zero and leaves the old key bytes in memory, so they are
  // overwritten first. The emptiness test avoids passing a possibly null data pointer.
  if (!out->empty()) sodium_memzero(out->data(), out->size());
  out->clear();
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(where, "a string of hex digits", v);
  if (Error e = platform::HexDecode(v.get_ref<const std::string&>(), out)) {
    return Error::Wrap(fmt::format("config: {}: ", where), e);
  }
  return {};
}

Error DecodeMulticast(const Json& v, const std::string& where, MulticastInterfaceConfig* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(where, "an object", v);
  static const char* const kFields[] = {"Regex", "Beacon",   "Listen",
                                        "Port",  "Priority", "Password"};
  for (const auto& [key, value] : v.items()) {
    const char* field = nullptr;
    for (const char* f : kFields) {
      if (key == f) field = f;
    }
    // Tried only when no exact name matched, so port still finds Port. An object with both
    // spellings sets the member twice, and the one iterated last wins.
    for (const char* f : kFields) {
      if (!field && EqualFold(key, f)) field = f;
    }
    if (!field) continue;
    const std::string at = where + "." + field;
    const std::string_view name = field;
    Error e;
    std::uint64_t n = 0;
    if (name == "Regex") e = DecodeString(value, at, &out->Regex);
    if (name == "Beacon") e = DecodeBool(value, at, &out->Beacon);
    if (name == "Listen") e = DecodeBool(value, at, &out->Listen);
    if (name == "Password") e = DecodeString(value, at, &out->Password);
    if (name == "Port") {
      // Decoded through a 64-bit n because Port is narrower. Starting from the current value means
      // that null, or a failed decode, writes the old port back instead of 0; 65536 fails against
      // the maximum before the cast could wrap it to 0.
      n = out->Port;
      e = DecodeUnsigned(value, at, 65535, &n);
      out->Port = static_cast<std::uint16_t>(n);
    }
    if (name == "Priority") e = DecodeUnsigned(value, at, UINT64_MAX, &out->Priority);
    if (e) return e;
  }
  return {};
}

// Node information keeps any JSON value; its numbers become doubles.
Json ToDoubles(const Json& v) {
  // Reaches every depth through the recursion below. A double holds all integers exactly only up
  // to 2 to the 53rd, so 9007199254740993 is stored as 9007199254740992.
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_array() || v.is_object()) {
    Json out = v;
    for (auto& e : out) e = ToDoubles(e);
    return out;
  }
  return v;
}

// Appends a member whose key is known to be new (the ordered map's own insert searches linearly).
void AppendMember(Json* obj, const std::string& key, Json value) {
  // Goes to the vector underneath and skips the duplicate check, so a repeated key would yield two
  // members with the same name. ForOutput draws its keys from a std::map, where each occurs once.
  obj->get_ref<Json::object_t&>().Container::emplace_back(key, std::move(value));
}

// Output form of a value: object members sorted by key, integral doubles written as integers.
Json ForOutput(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (const auto& [k, e] : v.items()) sorted[k] = &e;
    Json out = Json::object();
    for (const auto& [k, e] : sorted) AppendMember(&out, k, ForOutput(*e));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(ForOutput(e));
    return out;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Below 2 to the 53rd every whole double has an exact integer, so 5.0 is written as 5.
    // Fractions, larger values, infinities and NaN fail the test and stay doubles.
    if (d == std::floor(d) && std::fabs(d) < 9007199254740992.0)
      return Json(static_cast<std::int64_t>(d));
  }
  return v;
}

// Names UnmarshalHJSON recognises. A new field needs an entry here as well as a branch there,
// since a key not found in this table is skipped before the branches are reached. The order of
// output comes from ToJson, not from here.
const char* const kFieldOrder[] = {"PrivateKey",
                                   "PrivateKeyPath",
                                   "Peers",
                                   "InterfacePeers",
                                   "Listen",
                                   "AdminListen",
                                   "MulticastInterfaces",
                                   "AllowedPublicKeys",
                                   "IfName",
                                   "IfMTU",
                                   "NodeInfoPrivacy",
                                   "NodeInfo",
                                   "LogLookups"};

}  // namespace

const std::vector<std::string>& FieldComment(std::string_view field) {
  // Static so that the returned reference outlives the call. LogLookups has no comment text and
  // gets this empty list.
  static const std::vector<std::string> kNone;
  auto it = Comments().find(field);
  return it == Comments().end() ? kNone : it->second;
}

platformDefaultParameters GetDefaults() {
  platformDefaultParameters p;
  p.DefaultAdminListen = "tcp://localhost:9001";
  if (std::string_view(WAYFOLD_DEFAULT_ADMIN_LISTEN) != "")
    p.DefaultAdminListen = WAYFOLD_DEFAULT_ADMIN_LISTEN;
  p.DefaultMulticastInterfaces = {MulticastInterfaceConfig{".*", true, true, 0, 0, ""}};
  p.DefaultIfMTU = 65535;
  p.DefaultIfName = "Velmora";
  return p;
}

NodeConfig::~NodeConfig() {
  if (!PrivateKey.empty()) sodium_memzero(PrivateKey.data(), PrivateKey.size());
}

// Generates into a local buffer and moves it in at the end, so a failure leaves the old key in
// place. The certificate is not renewed here; PostProcess does that once it sees that the key
// differs.
Error NodeConfig::NewPrivateKey() {
  if (sodium_init() < 0) return Error::New("failed to initialise the random source");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  KeyBytes sk(crypto_sign_SECRETKEYBYTES);
  if (crypto_sign_keypair(pk, sk.data()) != 0) return Error::New("failed to generate a key pair");
  // Move assignment replaces the old buffer without wiping it, so it is zeroed while still
  // reachable.
  if (!PrivateKey.empty()) sodium_memzero(PrivateKey.data(), PrivateKey.size());
  PrivateKey = std::move(sk);
  return {};
}

platform::Result<NodeConfig> GenerateConfig() {
  const platformDefaultParameters defaults = GetDefaults();
  NodeConfig cfg;
  if (Error e = cfg.NewPrivateKey()) return {{}, e};
  cfg.Listen = {};
  cfg.AdminListen = defaults.DefaultAdminListen;
  cfg.Peers = {};
  cfg.InterfacePeers = {};
  cfg.AllowedPublicKeys = {};
  cfg.MulticastInterfaces = defaults.DefaultMulticastInterfaces;
  cfg.IfName = defaults.DefaultIfName;
  cfg.IfMTU = defaults.DefaultIfMTU;
  cfg.NodeInfoPrivacy = false;
  if (Error e = cfg.PostProcess()) return {{}, e};
  return {std::move(cfg), {}};
}

// Returns the whole file, or an error with no partial data. The content may be a private key, as
// PostProcess loads the key file through here, so the error paths after opening wipe both the
// stack buffer and what was collected.
platform::Result<std::string> ReadFileContents(const std::string& path, std::size_t max_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Error::New(fmt::format("open {}: {}", path, std::strerror(errno)))};
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      sodium_memzero(buf, sizeof buf);
      if (!data.empty()) sodium_memzero(data.data(), data.size());
      return {"", Error::New(fmt::format("read {}: {}", path, std::strerror(err)))};
    }
    if (n == 0) break;
    // Tested before appending, so data never grows past max_size: with a limit of 10, a 10-byte
    // file passes and an 11-byte file is refused.
    if (data.size() + static_cast<std::size_t>(n) > max_size) {
      ::close(fd);
      sodium_memzero(buf, sizeof buf);
      if (!data.empty()) sodium_memzero(data.data(), data.size());
      return {"", Error::New(fmt::format("read {}: file is larger than {} bytes", path, max_size))};
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  sodium_memzero(buf, sizeof buf);
  return {std::move(data), {}};
}

ReadResult NodeConfig::ReadFrom(std::istream& in) {
  std::string raw;
  try {
    raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    return {0, Error::New(fmt::format("read error: {}", e.what()))};
  }
  if (in.bad()) return {0, Error::New("read error")};
  const std::size_t n = raw.size();
  std::string text;
  if (platform::HasUTF16ByteOrderMark(raw)) {
    if (Error e = platform::DecodeUTF16WithBOM(raw, &text)) return {n, e};
  } else {
    text = std::move(raw);
  }
  // Defaults come first because decoding only touches fields present in the text. A document with
  // neither PrivateKey nor PrivateKeyPath therefore ends up with a newly generated key, a
  // different one on each load.
  auto generated = GenerateConfig();
  if (!generated.ok()) return {n, generated.err};
  *this = std::move(generated.value);
  // By now the old configuration is gone, so a parse or decode error leaves the defaults with some
  // fields perhaps overwritten.
  return {n, UnmarshalHJSON(text)};
}

// Changes fields one at a time on the current object and stops at the first error, without undoing
// the earlier ones.
Error NodeConfig::UnmarshalHJSON(std::string_view text) {
  Json doc;
  if (Error e = platform::ParseHjson(text, &doc)) return e;
  if (!doc.is_object()) return TypeError("document", "an object", doc);
  for (const auto& [key, v] : doc.items()) {
    std::string_view field;
    for (const char* f : kFieldOrder) {
      if (key == f) field = f;
    }
    for (const char* f : kFieldOrder) {
      if (field.empty() && EqualFold(key, f)) field = f;
    }
    if (field.empty()) continue;  // unknown keys are ignored
    const std::string at(field);
    Error e;
    if (field == "PrivateKey") {
      e = DecodeKeyBytes(v, at, &PrivateKey);
    } else if (field == "PrivateKeyPath") {
      e = DecodeString(v, at, &PrivateKeyPath);
    } else if (field == "Peers") {
      e = DecodeStrings(v, at, &Peers);
    } else if (field == "InterfacePeers") {
      InterfacePeers.clear();
      if (!v.is_null() && !v.is_object()) {
        e = TypeError(at, "an object of lists", v);
      } else if (v.is_object()) {
        for (const auto& [name, list] : v.items()) {
          // The subscript creates the entry even when list is null, so an interface named with
          // null is kept with an empty list.
          if ((e = DecodeStrings(list, at + "." + name, &InterfacePeers[name]))) break;
        }
      }
    } else if (field == "Listen") {
      e = DecodeStrings(v, at, &Listen);
    } else if (field == "AdminListen") {
      e = DecodeString(v, at, &AdminListen);
    } else if (field == "MulticastInterfaces") {
      MulticastInterfaces.clear();
      if (!v.is_null() && !v.is_array()) {
        e = TypeError(at, "a list of objects", v);
      } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.size() && !e; ++i) {
          // The entry is added first and filled in place, so a null element still yields an entry,
          // with the struct's initial values.
          MulticastInterfaces.emplace_back();
          e = DecodeMulticast(v[i], fmt::format("{}[{}]", at, i), &MulticastInterfaces.back());
        }
      }
    } else if (field == "AllowedPublicKeys") {
      e = DecodeStrings(v, at, &AllowedPublicKeys);
    } else if (field == "IfName") {
      e = DecodeString(v, at, &IfName);
    } else if (field == "IfMTU") {
      e = DecodeUnsigned(v, at, UINT64_MAX, &IfMTU);
    } else if (field == "NodeInfoPrivacy") {
      e = DecodeBool(v, at, &NodeInfoPrivacy);
    } else if (field == "NodeInfo") {
      if (!v.is_null() && !v.is_object()) {
        e = TypeError(at, "an object or null", v);
      } else {
        NodeInfo = ToDoubles(v);
      }
    } else if (field == "LogLookups") {
      e = DecodeBool(v, at, &LogLookups);
    }
    if (e) return e;
  }
  // Has to wait for the whole document: PrivateKey and PrivateKeyPath may come in either order,
  // and PostProcess lets the path win.
  return PostProcess();
}

Error NodeConfig::PostProcess() {
  if (!PrivateKeyPath.empty()) {
    // The key file overrides an inline key. The inline one is removed before the file is read, so
    // if reading fails the object is left with no key rather than the wrong one.
    if (!PrivateKey.empty()) sodium_memzero(PrivateKey.data(), PrivateKey.size());
    PrivateKey.clear();
    auto file = ReadFileContents(PrivateKeyPath, kMaxKeyFileSize);
    if (!file.ok()) return file.err;
    std::string& pem = file.value;
    const Error e = UnmarshalPEMPrivateKey(pem);
    // Wiped before e is looked at, so the PEM text is cleared whether or not it parsed.
    sodium_memzero(pem.data(), pem.size());
    if (e) return e;
  }
  // Nothing may be derived from a key of the wrong length: refuse it here.
  if (PrivateKey.size() != address::kPrivateKeySize) {
    return Error::New(
        fmt::format("config: PrivateKey must be {} bytes ({} hex digits), but it is {} bytes",
                    address::kPrivateKeySize, 2 * address::kPrivateKeySize, PrivateKey.size()));
  }
  // Keeps the present certificate when it already belongs to this key, so calling PostProcess
  // again does not replace it.
  if (Certificate && Certificate->ed25519 && Certificate->private_key == PrivateKey) return {};
  return GenerateSelfSignedCertificate();
}

address::PublicKeyBytes NodeConfig::PublicKey() const {
  address::PublicKeyBytes pub{};
  if (PrivateKey.size() == address::kPrivateKeySize) {
    // A libsodium Ed25519 secret key is the 32-byte seed followed by the 32-byte public key, so
    // the second half is copied and nothing is computed. With a key of another length, pub is
    // returned zero-filled.
    std::copy(PrivateKey.begin() + 32, PrivateKey.end(), pub.begin());
  }
  return pub;
}

// Insertion order is the output order. The private key, its path and the admin address are left
// out when empty, and LogLookups when false; the other fields are written even if empty. A private
// key that is set appears here in hex.
Json NodeConfig::ToJson() const {
  Json out = Json::object();
  if (!PrivateKey.empty()) out["PrivateKey"] = platform::HexEncode(PrivateKey);
  if (!PrivateKeyPath.empty()) out["PrivateKeyPath"] = PrivateKeyPath;
  out["Peers"] = Peers;
  Json ifpeers = Json::object();
  for (const auto& [name, list] : InterfacePeers) AppendMember(&ifpeers, name, list);
  out["InterfacePeers"] = std::move(ifpeers);
  out["Listen"] = Listen;
  if (!AdminListen.empty()) out["AdminListen"] = AdminListen;
  Json mc = Json::array();
  for (const auto& m : MulticastInterfaces) {
    Json e = Json::object();
    e["Regex"] = m.Regex;
    e["Beacon"] = m.Beacon;
    e["Listen"] = m.Listen;
    e["Port"] = m.Port;
    e["Priority"] = m.Priority;
    e["Password"] = m.Password;
    mc.push_back(std::move(e));
  }
  out["MulticastInterfaces"] = std::move(mc);
  out["AllowedPublicKeys"] = AllowedPublicKeys;
  out["IfName"] = IfName;
  out["IfMTU"] = IfMTU;
  out["NodeInfoPrivacy"] = NodeInfoPrivacy;
  out["NodeInfo"] = ForOutput(NodeInfo);
  if (LogLookups) out["LogLookups"] = true;
  return out;
}

std::string NodeConfig::MarshalHJSON() const {
  const Json tree = ToJson();
  std::vector<platform::HjsonField> fields;
  for (const auto& [key, value] : tree.items()) fields.push_back({key, value, FieldComment(key)});
  return platform::WriteHjsonDocument(fields);
}

std::string NodeConfig::MarshalJSON() const {
  // Indents by 2 and writes non-ASCII text as is. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default one would throw.
  return ToJson().dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace wayfold::config
