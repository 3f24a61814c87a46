// The SOCKS5 front end with real curl: names are resolved as the node resolves them, and the dial
// plays the overlay, taking each overlay address to a service on loopback.
#include "src/types/socks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/hostport.h"
#include "platform/net_testing.h"
#include "src/address/address.h"

namespace wayfold::types {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The address that kKey has to resolve to. It must be spelled exactly as the resolver's IP prints,
// because the fixture looks routes up by text.
const std::string kAddr = "207:dcba:9876:5432:10fe:dcba:9876:5432";

// Puts curl, the SOCKS5 server and an HTTP service in one chain: curl hands the name to the proxy,
// SOCKSOptions' hook resolves it, and the dial swaps the overlay address for the loopback service.
// `body` must stay declared before `http`, whose initializer uses it.
struct curlFixture : public ::testing::Test {
  std::shared_ptr<const std::string> body =
      std::make_shared<const std::string>(platform::testing::Pattern(8 << 20, 11));
  platform::testing::TestService http{platform::testing::HTTPHandler(body)};
  std::map<std::string, std::string> routes;  // overlay "[addr]:port" -> loopback service
  std::unique_ptr<platform::SOCKS5Server> server;
  std::shared_ptr<platform::Listener> listener;
  std::thread serving;
  std::string dir;

  void SetUp() override {
    // A skip leaves SetUp here, with the server, thread and directory unset; TearDown still runs,
    // so it tests each of them.
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    routes["[" + kAddr + "]:8080"] = http.Addr();
    auto resolver = std::make_shared<NameResolver>(nullptr, "");
    DialFunc dial =
        [this](const std::shared_ptr<platform::Context>& ctx, const std::string& net,
               const std::string& addr) -> platform::Result<std::unique_ptr<platform::Conn>> {
      auto it = routes.find(addr);
      // Anything but TCP to a listed address and port is refused, which is how a test gets an
      // unreachable destination.
      if (net != "tcp" || it == routes.end()) {
        return {nullptr, platform::Error::New("connect: connection refused")};
      }
      return platform::DialTCP(it->second, &ctx->DoneSignal());
    };
    server = std::make_unique<platform::SOCKS5Server>(SOCKSOptions(resolver, dial, nullptr));
    listener = std::move(platform::ListenTCP("127.0.0.1:0").value);
    serving = std::thread([this] { server->Serve(listener); });
    char tmpl[] = "/tmp/wayfold_socks_XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // Closing comes before the join because the thread stays in Serve until the server is closed.
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }

  // Runs curl through the proxy; returns its exit status and leaves the body in `out`.
  int curl(const std::string& url, std::string* out) {
    const std::string file = dir + "/out";
    // With --socks5-hostname curl leaves name lookup to the proxy; resolving locally would bypass
    // the code under test. The quotes keep the shell from interpreting the brackets of an IPv6
    // URL, and the time limit turns a hang into a failure.
    const std::string cmd = "curl -sS --max-time 60 --socks5-hostname " + listener->Addr() +
                            " -o " + file + " '" + url + "' 2>" + dir + "/err";
    // This is the raw status from std::system, not curl's own exit code, so compare it with zero
    // and nothing else.
    const int st = std::system(cmd.c_str());
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    // Removed so that a later failing run yields an empty body instead of this one.
    std::remove(file.c_str());
    return st;
  }
};

TEST_F(curlFixture, FetchesByKeyNameLabelAndLiteral) {
  // The three URLs lead to the same route: the bare key name, the key name with a label in front,
  // and the address itself, which needs no key lookup.
  for (const std::string& url :
       {"http://" + kKey + ".pk.vel:8080/file", "http://www." + kKey + ".pk.vel:8080/file",
        "http://[" + kAddr + "]:8080/file"}) {
    std::string got;
    EXPECT_EQ(curl(url, &got), 0) << url;
    EXPECT_EQ(got.size(), body->size()) << url;
    EXPECT_TRUE(got == *body) << url;
  }
}

TEST_F(curlFixture, FailuresReachCurl) {
  std::string got;
  // A key whose address has no route: the dial is refused.
  EXPECT_NE(curl("http://" + std::string(64, 'a') + ".pk.vel:8080/", &got), 0);
  // Bad hex in a key name: the name does not resolve.
  EXPECT_NE(curl("http://xyz.pk.vel:8080/", &got), 0);
  // The same proxy must still serve a good request after the two failures.
  std::string ok;
  EXPECT_EQ(curl("http://" + kKey + ".pk.vel:8080/", &ok), 0);
  EXPECT_EQ(ok.size(), body->size());
}

TEST(SOCKSOptions, LogsOnlyAtDebug) {
  class levelLogger final : public platform::Logger {
   public:
    explicit levelLogger(bool debug) : debug_(debug) {}
    void Write(platform::LogLevel, std::string_view) override {}
    bool Enabled(platform::LogLevel l) const override {
      // With debug off, levels ordered before kDebug stay enabled, so the quiet logger is rejected
      // for lacking debug alone.
      return debug_ || l < platform::LogLevel::kDebug;
    }
    bool debug_;
  };
  auto r = std::make_shared<NameResolver>(nullptr, "");
  auto quiet = std::make_shared<levelLogger>(false);
  auto loud = std::make_shared<levelLogger>(true);
  // Compares pointers: the quiet logger must have been replaced, the loud one passed through. The
  // null dial is harmless as no connection is opened.
  EXPECT_NE(SOCKSOptions(r, nullptr, quiet).log, quiet);
  EXPECT_EQ(SOCKSOptions(r, nullptr, loud).log, loud);
}

}  // namespace
}  // namespace wayfold::types
