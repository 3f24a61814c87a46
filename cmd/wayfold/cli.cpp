// Start-up of one invocation:
//   1. define and parse the flags;
//   2. arm the interrupt and termination signals (StopSignals; the node path holds them);
//   3. create the logger for -logto (falling back to standard output) and set the level;
//   4. generate a default configuration with a new key;
//   5. choose the mode: -version, -autoconf, -useconf, -useconffile, -genconf, or usage;
//   6. with a configuration: -address, -subnet, -publickey, -normaliseconf, -exportkey, or run.
#include "cmd/wayfold/cli.h"

#include <cerrno>
#include <sstream>
#include <string_view>

#include "cmd/wayfold/node.h"
#include "cmd/wayfold/stop_signals.h"
#include "platform/flags.h"
#include "platform/hex.h"
#include "platform/logger_sinks.h"
#include "src/address/address.h"
#include "src/config/config.h"
#include "src/types/tcp_mapping.h"

#ifndef WAYFOLD_BUILD_NAME
#define WAYFOLD_BUILD_NAME ""
#endif
#ifndef WAYFOLD_BUILD_VERSION
#define WAYFOLD_BUILD_VERSION ""
#endif

namespace wayfold::cli {

namespace {

constexpr int kExitFatal = 1;
constexpr char kNeedConfig[] =
    "Error: You need to specify some config data using -useconf or -useconffile.";

struct Flags {
  bool* genconf;
  bool* useconf;
  std::string* useconffile;
  bool* normaliseconf;
  bool* exportkey;
  bool* json;
  bool* autoconf;
  bool* version;
  std::string* logto;
  bool* address;
  bool* subnet;
  bool* publickey;
  std::string* loglevel;
  std::string* socks;
  std::string* nameserver;
  types::TCPMappings exposetcp;
};

// A boolean flag that prints `what` from the configuration given with -useconf or -useconffile.
bool* WithConfig(platform::FlagSet& fs, const std::string& name, std::string_view what) {
  return fs.Bool(
      name, false,
      "use in combination with either -useconf or -useconffile, outputs your " + std::string(what));
}

void Define(platform::FlagSet& fs, Flags& f) {
  f.genconf = fs.Bool("genconf", false, "print a new config to stdout");
  f.useconf = fs.Bool("useconf", false, "read HJSON/JSON config from stdin");
  f.useconffile = fs.String("useconffile", "", "read HJSON/JSON config from specified file path");
  f.normaliseconf = WithConfig(fs, "normaliseconf", "configuration normalised");
  f.exportkey = WithConfig(fs, "exportkey", "private key in PEM format");
  f.json = fs.Bool("json", false,
                   "print configuration from -genconf or -normaliseconf as JSON instead of HJSON");
  f.autoconf = fs.Bool("autoconf", false, "automatic mode (dynamic IP, peer with IPv6 neighbors)");
  f.version = fs.Bool("version", false, "prints the version of this build");
  f.logto = fs.String("logto", "stdout", "file path to log to, \"syslog\" or \"stdout\"");
  f.address = WithConfig(fs, "address", "IPv6 address");
  f.subnet = WithConfig(fs, "subnet", "IPv6 subnet");
  f.publickey = WithConfig(fs, "publickey", "public key");
  f.loglevel = fs.String("loglevel", "info", "loglevel to enable");
  f.socks = fs.String("socks", "", "address to listen on for SOCKS, i.e. :1080");
  f.nameserver =
      fs.String("nameserver", "", "the Velmora IPv6 address to use as a DNS server for SOCKS");
  fs.Var(&f.exposetcp, "exposetcp",
         "TCP ports to expose to the network, e.g. 22, 2022:22, 22:192.168.1.1:2022");
}

std::shared_ptr<platform::LevelLogger> MakeLogger(const std::string& logto, int log_fd,
                                                  bool* failed) {
  *failed = false;
  if (logto == "stdout") return platform::NewDescriptorLogger(log_fd);
  auto r =
      logto == "syslog" ? platform::NewSyslogLogger("wayfold") : platform::NewFileLogger(logto);
  if (r.ok()) return r.value;
  *failed = true;
  return platform::NewDescriptorLogger(log_fd);
}

int Fatal(std::ostream& err, const platform::Error& e) {
  err << e.text() << '\n';
  err.flush();
  return kExitFatal;
}

}  // namespace

std::string_view BuildInfoOrUnknown(std::string_view value) {
  return value.empty() ? std::string_view("unknown") : value;
}
std::string_view BuildName() { return BuildInfoOrUnknown(WAYFOLD_BUILD_NAME); }
std::string_view BuildVersion() { return BuildInfoOrUnknown(WAYFOLD_BUILD_VERSION); }

int Run(const std::vector<std::string>& args, Streams io) {
  // 1. Flags.
  platform::FlagSet fs(args.empty() ? "wayfold" : args[0]);
  Flags f;
  Define(fs, f);
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  const auto status = fs.Parse(rest, io.err);
  if (status != platform::FlagSet::ParseStatus::kOk) {
    io.err.flush();
    return platform::FlagSet::ExitStatus(status);
  }

  // 2. Interrupt and termination signals: until the node holds them they end the process.
  if (platform::Error e = StopSignals::Arm()) return Fatal(io.err, e);

  // 3. Logger and level.
  bool logger_failed = false;
  auto logger = MakeLogger(*f.logto, io.log_fd, &logger_failed);
  bool level_failed = false;
  if (*f.normaliseconf) {
    logger->SetLevel(platform::LogLevel::kError);
  } else if (auto level = platform::ParseLogLevel(*f.loglevel)) {
    logger->SetLevel(*level);
  } else {
    logger->SetLevel(platform::LogLevel::kInfo);
    level_failed = true;
  }
  if (level_failed) logger->Infoln("Loglevel parse failed. Set default level(info)");
  if (logger_failed) logger->Warnln("Logging defaulting to stdout");

  // 4. A default configuration with a new identity.
  auto generated = config::GenerateConfig();
  if (!generated.ok()) return Fatal(io.err, generated.err);
  config::NodeConfig cfg = std::move(generated.value);

  // 5. The mode.
  if (*f.version) {
    io.out << "Build name: " << BuildName() << '\n';
    io.out << "Build version: " << BuildVersion() << '\n';
    io.out.flush();
    return 0;
  }
  if (*f.autoconf) {
    // Keep the generated configuration.
  } else if (*f.useconf) {
    const config::ReadResult r = cfg.ReadFrom(io.in);
    if (r.err) return Fatal(io.err, r.err);
  } else if (!f.useconffile->empty()) {
    auto contents = config::ReadFileContents(*f.useconffile, config::kMaxConfigFileSize);
    if (!contents.ok()) return Fatal(io.err, contents.err);
    std::istringstream file(std::move(contents.value));
    const config::ReadResult r = cfg.ReadFrom(file);
    if (r.err) return Fatal(io.err, r.err);
  } else if (*f.genconf) {
    cfg.AdminListen = "none";
    io.out << (*f.json ? cfg.MarshalJSON() : cfg.MarshalHJSON()) << '\n';
    io.out.flush();
    return 0;
  } else {
    io.out << "Usage:\n";
    io.out.flush();
    fs.PrintDefaults(io.err);
    io.err.flush();
    if (*f.address || *f.subnet) io.out << '\n' << kNeedConfig << '\n';
    io.out.flush();
    return 0;
  }

  // 6. What to do with the configuration.
  const address::PublicKeyBytes pub = cfg.PublicKey();
  if (*f.address) {
    io.out << address::AddrForKey(pub)->String() << '\n';
  } else if (*f.subnet) {
    io.out << address::SubnetForKey(pub)->String() << '\n';
  } else if (*f.publickey) {
    io.out << platform::HexEncode(pub) << '\n';
  } else if (*f.normaliseconf) {
    cfg.AdminListen = "none";
    if (!cfg.PrivateKeyPath.empty()) cfg.PrivateKey.clear();
    io.out << (*f.json ? cfg.MarshalJSON() : cfg.MarshalHJSON()) << '\n';
  } else if (*f.exportkey) {
    auto pem = cfg.MarshalPEMPrivateKey();
    if (!pem.ok()) return Fatal(io.err, pem.err);
    io.out << pem.value << '\n';
  } else {
    io.out.flush();
    runFlags rf{*f.socks, *f.nameserver, f.exposetcp};
    return RunNode(cfg, logger, rf, io.err);
  }
  io.out.flush();
  return 0;
}

}  // namespace wayfold::cli
