// Start-up of a node, in order (each fatal failure ends the program with status 1):
//   1. the core's options from the configuration (a bad AllowedPublicKeys entry is fatal);
//   2. the core;
//   3. the identity lines (always written);
//   4. the admin socket with the standard commands;
//   5. multicast discovery (with its admin command);
//   6. the user-space network stack (overlay_services.h);
//   7. the SOCKS5 server (-socks), on the stack's sockets;
//   8. exposed TCP ports (-exposetcp), in order;
//   9. wait for the interrupt or termination signal.
// Shutdown: the admin socket, multicast discovery, the core; exit status 0. Signals after the
// first are only recorded, so they do not disturb the shutdown.
#include "cmd/wayfold/node.h"

#include <cstdlib>
#include <iostream>

#include <thread>

#include "cmd/wayfold/cli.h"
#include "cmd/wayfold/overlay_services.h"
#include "cmd/wayfold/stop_signals.h"
#include "platform/hex.h"
#include "src/address/address.h"
#include "src/admin/admin.h"
#include "src/core/core.h"
#include "src/multicast/core_host.h"
#include "src/multicast/multicast.h"

namespace wayfold::cli {

namespace {

constexpr int kExitFatal = 1;

// The running node's explicitly stopped parts.
struct node {
  std::unique_ptr<core::Core> core;
  std::unique_ptr<admin::Admin> admin;  // null with AdminListen "none"
  std::unique_ptr<multicast::multicastHost> multicastHost;
  std::unique_ptr<multicast::Multicast> multicast;
};

platform::Result<std::vector<core::SetupOption>> coreOptions(const config::NodeConfig& cfg) {
  std::vector<core::SetupOption> opts;
  opts.push_back(core::NodeInfo{cfg.NodeInfo});
  opts.push_back(core::NodeInfoPrivacy{cfg.NodeInfoPrivacy});
  for (const std::string& l : cfg.Listen) opts.push_back(core::ListenAddress{l});
  for (const std::string& p : cfg.Peers) opts.push_back(core::Peer{p, ""});
  for (const auto& [intf, peers] : cfg.InterfacePeers) {
    for (const std::string& p : peers) opts.push_back(core::Peer{p, intf});
  }
  for (const std::string& k : cfg.AllowedPublicKeys) {
    std::vector<uint8_t> key;
    if (platform::Error e = platform::HexDecode(k, &key)) return {{}, e};
    opts.push_back(core::AllowedPublicKey{std::move(key)});
  }
  return {std::move(opts), {}};
}

int fatal(std::ostream& err, const platform::Error& e) {
  err << e.text() << '\n';
  err.flush();
  return kExitFatal;
}

}  // namespace

int RunNode(const config::NodeConfig& cfg, std::shared_ptr<platform::LevelLogger> log,
            const runFlags& flags, std::ostream& err) {
  // Signals from here on are recorded; one that arrives during start-up ends the run after it.
  StopSignals::Hold();
  node n;

  // 1. and 2.
  auto opts = coreOptions(cfg);
  if (!opts.ok()) return fatal(err, opts.err);
  core::coreTuning tuning;
  tuning.buildName = std::string(BuildName());
  tuning.buildVersion = std::string(BuildVersion());
  auto c = core::Core::New(cfg.Certificate.get(), log, std::move(opts.value), std::move(tuning));
  if (!c.ok()) return fatal(err, c.err);
  n.core = std::move(c.value);

  // 3.
  const std::string key = platform::HexEncode(n.core->PublicKey());
  log->Printf("Your public key is {}", key);
  log->Printf("Your IPv6 address is {}", n.core->Address().String());
  log->Printf("Your IPv6 subnet is {}", n.core->Subnet().String());
  log->Printf("Your Wayfold resolver name is {}{}", key, ".pk.vel");

  // 4.
  std::vector<admin::SetupOption> adminOpts;
  adminOpts.reserve(2);
  adminOpts.emplace_back(std::in_place_type<admin::ListenAddress>, cfg.AdminListen);
  if (cfg.LogLookups) adminOpts.push_back(admin::LogLookups{});
  auto a = admin::New(*n.core, log, std::move(adminOpts));
  if (a.value) n.admin = std::move(a.value);
  if (!a.ok()) return fatal(err, a.err);
  if (n.admin) {
    if (platform::Error e = n.admin->SetupAdminHandlers(
            {std::string(BuildName()), std::string(BuildVersion())})) {
      return fatal(err, e);
    }
  }

  // 5.
  std::vector<multicast::SetupOption> mcOpts;
  for (const config::MulticastInterfaceConfig& m : cfg.MulticastInterfaces) {
    auto re = multicast::CompileRegex(m.Regex);
    if (!re.ok()) return fatal(err, re.err);
    multicast::MulticastInterface mi;
    mi.Regex = std::move(re.value);
    mi.Beacon = m.Beacon;
    mi.Listen = m.Listen;
    mi.Port = m.Port;
    mi.Priority = static_cast<uint8_t>(m.Priority & 0xff);
    mi.Password = m.Password;
    mcOpts.emplace_back(std::move(mi));
  }
  n.multicastHost = multicast::NewCoreHost(*n.core);
  auto [mc, mcErr] = multicast::Multicast::New(n.multicastHost.get(), log.get(), mcOpts);
  n.multicast = std::move(mc);
  if (mcErr) return fatal(err, mcErr);
  if (n.admin) {
    if (platform::Error e = n.multicast->SetupAdminHandlers(n.admin->socket())) {
      return fatal(err, e);
    }
  }

  // 6.-8. The user-space stack, SOCKS5 and the exposed ports; they end with the process.
  auto services = StartOverlayServices(*n.core, flags, log);
  if (!services.ok()) return fatal(err, services.err);

  // 9.
  StopSignals::Wait();

  // Shutdown.
  if (n.admin) n.admin->Stop();
  n.multicast->Stop();
  n.core->Stop();
  // The stack cannot be destroyed, and its reader, the SOCKS5 and exposed-port threads and the
  // link threads still winding down may be inside the core: they end with the process. The
  // process ends here, without running static destructors under those threads' feet (the log
  // writes each line with one write(2), so nothing is left buffered but the streams below).
  err.flush();
  std::cout.flush();
  std::_Exit(0);
}

}  // namespace wayfold::cli
