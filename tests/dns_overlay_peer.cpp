// dns_overlay_peer: a node of its own, with the real node core (linked to its peers over TCP as
// wayfold links) and a user-space stack, that answers DNS on port 53 of its overlay address over
// UDP and TCP. For the proxy end-to-end test: a wayfold node whose `-nameserver` is this node's
// address resolves names over the overlay through it, from another program.
//
//   dns_overlay_peer CONFIG_FILE NAME=IPV6[,IPV6...]...
//
// CONFIG_FILE is a node configuration as wayfold reads it (PrivateKey, Peers, Listen). Each NAME
// is answered with its AAAA records; answers longer than 512 bytes are truncated over UDP, so the
// asker must come again over TCP; every other name is NXDOMAIN. Prints "address <overlay
// address>" once the responder listens, then one line "query udp" or "query tcp" per query, and
// runs until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/config/config.h"
#include "src/core/core.h"
#include "src/netstack/core_node.h"
#include "src/netstack/netstack.h"
#include "src/types/dns_testing.h"
#include "src/types/tcp_mapping.h"
#include "tests/stack_dns.h"

using namespace wayfold;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "dns_overlay_peer: %s\n", what.c_str());
  std::_Exit(2);
}

// NAME=IPV6[,IPV6...] into the table.
void addRecord(const std::string& arg,
               std::map<std::string, std::vector<types::testing::DNSResponder::IP6>>* t) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) fail("bad record " + arg);
  auto& ips = (*t)[arg.substr(0, eq)];
  std::string rest = arg.substr(eq + 1);
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t comma = rest.find(',', at);
    if (comma == std::string::npos) comma = rest.size();
    const auto ip = types::IP::Parse(rest.substr(at, comma - at));
    if (!ip || ip->is_v4) fail("bad IPv6 address in " + arg);
    ips.push_back(ip->bytes);
    at = comma + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: dns_overlay_peer CONFIG_FILE NAME=IPV6[,IPV6...]...");
  auto text = config::ReadFileContents(argv[1], config::kMaxConfigFileSize);
  if (!text.ok()) fail(text.err.text());
  config::NodeConfig cfg;
  if (platform::Error e = cfg.UnmarshalHJSON(text.value)) fail(e.text());
  std::map<std::string, std::vector<types::testing::DNSResponder::IP6>> records;
  for (int i = 2; i < argc; ++i) addRecord(argv[i], &records);

  std::vector<core::SetupOption> opts;
  for (const std::string& l : cfg.Listen) opts.push_back(core::ListenAddress{l});
  for (const std::string& p : cfg.Peers) opts.push_back(core::Peer{p, ""});
  auto c = core::Core::New(cfg.Certificate.get(), nullptr, std::move(opts));
  if (!c.ok()) fail(c.err.text());
  core::Core* node = c.value.release();  // lives until the process ends, as the stack does
  auto* bridgeNode = new netstack::coreNode<core::Core>(*node);
  auto ns = netstack::New(*bridgeNode);
  if (!ns.ok()) fail(ns.err.text());

  static std::mutex outMu;
  auto* table = new types::testing::DNSResponder(std::move(records));
  auto* dns = new tests::StackDNS(*ns.value, *table, [](const char* transport) {
    std::lock_guard<std::mutex> l(outMu);
    std::printf("query %s\n", transport);
    std::fflush(stdout);
  });
  if (dns->err) fail("listen on port 53: " + dns->err.text());
  {
    std::lock_guard<std::mutex> l(outMu);
    std::printf("address %s\n", node->Address().String().c_str());
    std::fflush(stdout);
  }
  for (;;) ::pause();
}
