// wayfoldctl, in order: parse the flags; build the request; connect to the endpoint; send; read
// one JSON value; print it as a table or as JSON; exit 1 on "error".
#include "cmd/wayfoldctl/ctl.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include <fmt/format.h>

#include "platform/conn.h"
#include "platform/flags.h"
#include "platform/url.h"
#include "src/admin/handlers.h"
#include "src/admin/request_reader.h"
#include "src/config/config.h"

namespace wayfold::ctl {

using nlohmann::ordered_json;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns a field into one table cell. A missing key, a null, or a `v` that is not an object gives
// an empty string; a string comes without its quotes, and other types as their JSON, so true
// becomes "true". The contains check has to come first: operator[] on a const object must not be
// given an absent key.
std::string text(const ordered_json& v, const char* key) {
  if (!v.is_object() || !v.contains(key)) return "";
  const ordered_json& x = v[key];
  if (x.is_string()) return x.get<std::string>();
  if (x.is_null()) return "";
  return x.dump();
}

// A field that is missing or not a number counts as 0, so an incomplete entry still prints its
// row.
uint64_t number(const ordered_json& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_number()) return 0;
  return v[key].get<uint64_t>();
}

// Keeps the fraction, which DurationText later cuts off.
double seconds(const ordered_json& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_number()) return 0;
  return v[key].get<double>();
}

// Columns padded to their widest cell, two spaces apart.
void printColumns(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  std::vector<size_t> w;
  for (const auto& r : rows) {
    // The first pass measures each column in bytes. Rows may differ in length, so the widths grow
    // to fit the longest one.
    if (w.size() < r.size()) w.resize(r.size(), 0);
    for (size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], r[i].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // The width is at least this cell's size, so the unsigned subtraction cannot wrap: "URI" in
      // a column 9 wide gets 9 - 3 + 2 = 8 spaces. The last cell gets no padding, and spaces left
      // by empty cells at the end are trimmed below.
      if (i + 1 < r.size()) line += std::string(w[i] - r[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
}

// An array of 1, 2 and 3 becomes "[1 2 3]"; anything that is not an array, such as the null passed
// for a missing path, becomes "[]".
std::string pathText(const ordered_json& p) {
  std::string s = "[";
  if (p.is_array()) {
    for (size_t i = 0; i < p.size(); ++i) s += (i ? " " : "") + p[i].dump();
  }
  return s + "]";
}

// Dials "tcp://host:port", "unix:///path" or a bare "host:port".
platform::Result<std::unique_ptr<platform::Conn>> dial(const std::string& endpoint) {
  // The dial functions take a signal; nothing here raises this one.
  platform::Signal never;
  auto u = platform::ParseURL(endpoint);
  if (u.ok() && u.value.scheme == "unix") {
    return platform::DialUnix(endpoint.size() > 7 ? endpoint.substr(7) : "", &never);
  }
  if (u.ok() && u.value.scheme == "tcp") return platform::DialTCP(u.value.host, &never);
  // A bare "host:port" ends up here, whether it failed to parse as a URL or parsed with some other
  // scheme, and is dialled unchanged.
  return platform::DialTCP(endpoint, &never);
}

}  // namespace

std::string DurationText(double s) {
  // The negated test also catches NaN, for which every comparison is false, and negative values,
  // so neither reaches the unsigned cast.
  if (!(s >= 1)) return "0s";
  uint64_t t = static_cast<uint64_t>(s);
  // For 7325 seconds: 7325 / 3600 = 2 hours, 122 % 60 = 2 minutes and 7325 % 60 = 5 seconds,
  // giving "2h2m5s".
  const uint64_t h = t / 3600, m = t / 60 % 60, sec = t % 60;
  if (h) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

bool BuildRequest(const std::string& command, const std::vector<std::string>& args,
                  ordered_json* req, std::string* why) {
  // Starting from an explicit object makes a command without arguments send {} rather than null.
  ordered_json a = ordered_json::object();
  for (const std::string& kv : args) {
    // Only the first "=" splits, so a value may contain more of them or be empty, but a name may
    // not be empty. On a refusal `*req` is left as it was. A repeated name keeps its last value.
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) {
      *why = "argument " + platform::Quote(kv) + " is not of the form name=value";
      return false;
    }
    const std::string name = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (value == "true" || value == "false") {
      a[name] = value == "true";
    } else {
      a[name] = value;
    }
  }
  *req = {{"request", command}, {"arguments", std::move(a)}};
  return true;
}

// Each known command fills `rows`, which printColumns aligns at the end; the other branches print
// for themselves and return. The names compared are lower case, so the caller must fold the
// command first.
void PrintTable(const std::string& command, const ordered_json& r, std::ostream& out) {
  std::vector<std::vector<std::string>> rows;
  if (command == "getself") {
    rows = {{"Build name:", text(r, "build_name")},
            {"Build version:", text(r, "build_version")},
            {"IPv6 address:", text(r, "address")},
            {"IPv6 subnet:", text(r, "subnet")},
            {"Routing table size:", std::to_string(number(r, "routing_entries"))},
            {"Public key:", text(r, "key")}};
  } else if (command == "getpeers") {
    rows.push_back({"URI", "State", "Dir", "IP Address", "Uptime", "RX", "TX", "Pr", "Last Error"});
    // Without a "peers" list the loop runs over an empty array and only the header is printed.
    for (const auto& p : r.value("peers", ordered_json::array())) {
      // A peer that is down shows "-" in place of its address, uptime, traffic and priority, even
      // when the node sent values for them.
      const bool up = p.value("up", false);
      std::string lastErr = text(p, "last_error");
      // The field is an elapsed time in nanoseconds: 5000000000 / 1e9 is 5, shown as "(5s ago)".
      if (!lastErr.empty() && p.contains("last_error_time") && p["last_error_time"].is_number()) {
        lastErr += " (" + DurationText(p["last_error_time"].get<double>() / 1e9) + " ago)";
      }
      rows.push_back({text(p, "remote"), up ? "Up" : "Down",
                      p.value("inbound", false) ? "In" : "Out", up ? text(p, "address") : "-",
                      up ? DurationText(seconds(p, "uptime")) : "-",
                      up ? admin::DataUnitString(number(p, "bytes_recvd")) : "-",
                      up ? admin::DataUnitString(number(p, "bytes_sent")) : "-",
                      up ? std::to_string(number(p, "priority")) : "-", lastErr.empty() ? "-" : lastErr});
    }
  } else if (command == "gettree") {
    rows.push_back({"Public Key", "IP Address", "Parent", "Sequence"});
    for (const auto& t : r.value("tree", ordered_json::array())) {
      rows.push_back({text(t, "key"), text(t, "address"), text(t, "parent"),
                      std::to_string(number(t, "sequence"))});
    }
  } else if (command == "getpaths") {
    rows.push_back({"Public Key", "IP Address", "Path", "Sequence"});
    for (const auto& p : r.value("paths", ordered_json::array())) {
      rows.push_back({text(p, "key"), text(p, "address"), pathText(p.value("path", ordered_json())),
                      std::to_string(number(p, "sequence"))});
    }
  } else if (command == "getsessions") {
    rows.push_back({"Public Key", "IP Address", "Uptime", "RX", "TX"});
    for (const auto& s : r.value("sessions", ordered_json::array())) {
      rows.push_back({text(s, "key"), text(s, "address"), DurationText(seconds(s, "uptime")),
                      admin::DataUnitString(number(s, "bytes_recvd")),
                      admin::DataUnitString(number(s, "bytes_sent"))});
    }
  } else if (command == "list") {
    rows.push_back({"Command", "Arguments", "Description"});
    for (const auto& e : r.value("list", ordered_json::array())) {
      std::string fields;
      for (const auto& f : e.value("fields", ordered_json::array())) {
        if (!fields.empty()) fields += ", ";
        fields += f.is_string() ? f.get<std::string>() : f.dump();
      }
      rows.push_back({text(e, "command"), fields, text(e, "description")});
    }
  } else if (r.is_object() && r.empty()) {
    return;  // addPeer, removePeer: nothing to show
  } else {
    // The replace handler substitutes invalid UTF-8 in a string; the default one would throw and
    // lose the whole answer.
    out << r.dump(2, ' ', false, ordered_json::error_handler_t::replace) << '\n';
    return;
  }
  printColumns(rows, out);
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  platform::FlagSet fs(args.empty() ? "wayfoldctl" : args[0]);
  std::string* endpoint = fs.String("endpoint", config::GetDefaults().DefaultAdminListen,
                                    "Admin socket endpoint, tcp://host:port or unix:///path");
  bool* json = fs.Bool("json", false, "Output in JSON format (the node's response as it is)");
  // Skips the program path, with a guard because begin() + 1 is not valid on an empty vector.
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  const auto status = fs.Parse(rest, err);
  if (status != platform::FlagSet::ParseStatus::kOk) return platform::FlagSet::ExitStatus(status);
  const std::vector<std::string>& cmdArgs = fs.Args();
  if (cmdArgs.empty()) {
    err << "Usage of " << (args.empty() ? "wayfoldctl" : args[0])
        << ": [-endpoint URI] [-json] COMMAND [name=value ...]\n"
        << "Run the command \"list\" to see the commands the node offers.\n";
    fs.PrintDefaults(err);
    return kExitUsage;
  }
  ordered_json req;
  std::string why;
  // The request is built before dialling, so a malformed argument exits with 2 without contacting
  // the node.
  if (!BuildRequest(cmdArgs[0], {cmdArgs.begin() + 1, cmdArgs.end()}, &req, &why)) {
    err << "Error: " << why << '\n';
    return kExitUsage;
  }
  auto c = dial(*endpoint);
  if (!c.ok()) {
    err << "Error: cannot reach the node's admin socket at " << *endpoint << ": " << c.err.text()
        << "\nIs the node running, and is this its AdminListen address? (-endpoint)\n";
    return kExitFailed;
  }
  // One deadline covers both the write and the read, so a node that accepts the connection but
  // stays silent cannot hold the client for ever.
  c.value->SetDeadline(platform::MonoNow() + std::chrono::seconds(60));
  const std::string body = req.dump();
  auto w = c.value->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (w.err) {
    err << "Error: sending the request failed: " << w.err.text() << '\n';
    return kExitFailed;
  }
  // The reader pulls bytes through the lambda until it has one complete JSON value, so an answer
  // may arrive in several pieces. The size limit is 64 << 20 bytes, or 64 MiB.
  admin::requestReader reader([&](std::span<uint8_t> b) { return c.value->Read(b); },
                              64 << 20, 512);
  auto v = reader.next();
  c.value->Close();
  if (!v.ok()) {
    err << "Error: no answer from the node: " << v.err.text() << '\n';
    return kExitFailed;
  }
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // test reports as an ordinary failure.
  ordered_json resp = ordered_json::parse(v.value, nullptr, false);
  if (resp.is_discarded() || !resp.is_object()) {
    err << "Error: the node's answer is not a JSON object\n";
    return kExitFailed;
  }
  // Worked out before the output format is chosen, so an "error" answer exits with 1 under -json
  // too, where the document goes to `out` as usual.
  const bool failed = text(resp, "status") == "error";
  if (*json) {
    out << resp.dump(2, ' ', false, ordered_json::error_handler_t::replace) << '\n';
  } else if (failed) {
    err << "Error: " << text(resp, "error") << '\n';
  } else {
    // The request carried the command as typed; only the choice of table ignores case. A missing
    // "response" is passed on as null.
    PrintTable(lower(cmdArgs[0]), resp.value("response", ordered_json()), out);
  }
  return failed ? kExitFailed : 0;
}

}  // namespace wayfold::ctl
