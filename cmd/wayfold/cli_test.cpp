#include "cmd/wayfold/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/hjson.h"
#include "platform/logger_testing.h"

namespace wayfold::cli {
namespace {

using platform::testing::HasTimePrefix;

struct Outcome {
  int status = -1;
  std::string out, err, log;
};

// Runs one invocation with `input` on standard input; the stdout logger writes to a temp file.
Outcome Invoke(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "./wayfold");
  char path[] = "/tmp/wayfold-cli-log-XXXXXX";
  const int fd = ::mkstemp(path);
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome o;
  o.status = Run(args, {in, out, err, fd});
  ::close(fd);
  std::ifstream log(path);
  std::stringstream ss;
  ss << log.rdbuf();
  ::unlink(path);
  o.out = out.str();
  o.err = err.str();
  o.log = ss.str();
  return o;
}

bool IsHex(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const char kFlagList[] =
    "  -address\n"
    "    \tuse in combination with either -useconf or -useconffile, outputs your IPv6 address\n"
    "  -autoconf\n"
    "    \tautomatic mode (dynamic IP, peer with IPv6 neighbors)\n"
    "  -exportkey\n"
    "    \tuse in combination with either -useconf or -useconffile, outputs your private key in "
    "PEM format\n"
    "  -exposetcp value\n"
    "    \tTCP ports to expose to the network, e.g. 22, 2022:22, 22:192.168.1.1:2022\n"
    "  -genconf\n"
    "    \tprint a new config to stdout\n"
    "  -json\n"
    "    \tprint configuration from -genconf or -normaliseconf as JSON instead of HJSON\n"
    "  -loglevel string\n"
    "    \tloglevel to enable (default \"info\")\n"
    "  -logto string\n"
    "    \tfile path to log to, \"syslog\" or \"stdout\" (default \"stdout\")\n"
    "  -nameserver string\n"
    "    \tthe Velmora IPv6 address to use as a DNS server for SOCKS\n"
    "  -normaliseconf\n"
    "    \tuse in combination with either -useconf or -useconffile, outputs your configuration "
    "normalised\n"
    "  -publickey\n"
    "    \tuse in combination with either -useconf or -useconffile, outputs your public key\n"
    "  -socks string\n"
    "    \taddress to listen on for SOCKS, i.e. :1080\n"
    "  -subnet\n"
    "    \tuse in combination with either -useconf or -useconffile, outputs your IPv6 subnet\n"
    "  -useconf\n"
    "    \tread HJSON/JSON config from stdin\n"
    "  -useconffile string\n"
    "    \tread HJSON/JSON config from specified file path\n"
    "  -version\n"
    "    \tprints the version of this build\n";

const char kNeedConfig[] =
    "\nError: You need to specify some config data using -useconf or -useconffile.\n";

// A configuration whose public key is 0123456789abcdef repeated four times.
std::string PatternConfig() {
  std::string key(64, '0');
  for (int i = 0; i < 4; ++i) key += "0123456789abcdef";
  return "PrivateKey: " + key + "\n";
}

TEST(CliTest, UsageWithoutMode) {
  const Outcome none = Invoke({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "Usage:\n");
  EXPECT_EQ(none.err, kFlagList);
  for (const char* flag : {"-address", "-subnet"}) {
    const Outcome o = Invoke({flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string("Usage:\n") + kNeedConfig);
    EXPECT_EQ(o.err, kFlagList);
  }
  const Outcome pk = Invoke({"-publickey"});
  EXPECT_EQ(pk.out, "Usage:\n");
}

TEST(CliTest, HelpAndBadFlags) {
  const std::string usage = std::string("Usage of ./wayfold:\n") + kFlagList;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-exposetcp", "2022:22"},
       2,
       "invalid value \"2022:22\" for flag -exposetcp: invalid mapped address \"22\"\n" + usage},
      {{"-exposetcp=0"},
       2,
       "invalid value \"0\" for flag -exposetcp: listen port must not be zero\n" + usage},
      {{"-useconffile"}, 2, "flag needs an argument: -useconffile\n" + usage},
  };
  for (const auto& c : cases) {
    const Outcome o = Invoke(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    EXPECT_EQ(o.out, "");
  }
}

#ifndef WAYFOLD_EXPECT_BUILD_NAME
#define WAYFOLD_EXPECT_BUILD_NAME ""
#endif
#ifndef WAYFOLD_EXPECT_BUILD_VERSION
#define WAYFOLD_EXPECT_BUILD_VERSION ""
#endif

TEST(CliTest, Version) {
  // What this build was configured with; the default build sets neither value.
  const std::string name = *WAYFOLD_EXPECT_BUILD_NAME ? WAYFOLD_EXPECT_BUILD_NAME : "unknown";
  const std::string version =
      *WAYFOLD_EXPECT_BUILD_VERSION ? WAYFOLD_EXPECT_BUILD_VERSION : "unknown";
  const Outcome o = Invoke({"-version", "-genconf"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Build name: " + name + "\nBuild version: " + version + "\n");
  EXPECT_EQ(o.err, "");
}

TEST(CliTest, BuildInfoReadsUnknownOnlyWhenUnset) {
  const struct {
    std::string_view value, want;
  } cases[] = {
      {"", "unknown"}, {"wayfold", "wayfold"}, {"0.5.2-14-gabc", "0.5.2-14-gabc"}, {" ", " "}};
  for (const auto& c : cases) EXPECT_EQ(BuildInfoOrUnknown(c.value), c.want) << c.value;
}

TEST(CliTest, GenconfInBothForms) {
  const Outcome h = Invoke({"-genconf"});
  ASSERT_EQ(h.status, 0);
  ASSERT_EQ(h.out.back(), '\n');
  EXPECT_EQ(
      h.out.rfind("{\n  # Your private key. DO NOT share this with anyone!\n  PrivateKey: ", 0),
      0u);
  EXPECT_NE(h.out.find("\n  AdminListen: none\n"), std::string::npos);
  EXPECT_EQ(h.out.substr(h.out.size() - 19), "  NodeInfo: null\n}\n");

  const Outcome j = Invoke({"-genconf", "-json"});
  ASSERT_EQ(j.status, 0);
  const auto doc = platform::Json::parse(j.out);
  EXPECT_EQ(doc["AdminListen"], "none");
  const std::string key = doc["PrivateKey"].get<std::string>();
  EXPECT_EQ(key.size(), 128u);
  EXPECT_TRUE(IsHex(key)) << key;
  for (const char* absent : {"PrivateKeyPath", "Certificate", "LogLookups"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }
  // The Hjson form reads back to the same configuration.
  const Outcome back = Invoke({"-useconf", "-normaliseconf"}, h.out);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.out, h.out);
  const Outcome back_json = Invoke({"-useconf", "-normaliseconf", "-json"}, j.out);
  EXPECT_EQ(back_json.out, j.out);
}

TEST(CliTest, IdentityModes) {
  const std::string cfg = PatternConfig();
  struct Case {
    const char* flag;
    std::string out;
  } cases[] = {
      {"-address", "207:dcba:9876:5432:10fe:dcba:9876:5432\n"},
      {"-subnet", "307:dcba:9876:5432::/64\n"},
      {"-publickey", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = Invoke({"-useconf", c.flag}, cfg);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
  // First match wins: -address over -publickey.
  EXPECT_EQ(Invoke({"-useconf", "-publickey", "-address"}, cfg).out, cases[0].out);
  // With -autoconf every run has a new identity.
  EXPECT_NE(Invoke({"-autoconf", "-publickey"}).out, Invoke({"-autoconf", "-publickey"}).out);
}

TEST(CliTest, NormaliseWithKeyFileAndExport) {
  const Outcome gen = Invoke({"-genconf"});
  const Outcome pem = Invoke({"-useconf", "-exportkey"}, gen.out);
  ASSERT_EQ(pem.status, 0);
  EXPECT_EQ(pem.out.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.out.substr(pem.out.size() - 27), "-----END PRIVATE KEY-----\n\n");
  char path[] = "/tmp/wayfold-cli-key-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_EQ(::write(fd, pem.out.data(), pem.out.size()), static_cast<ssize_t>(pem.out.size()));
  ::close(fd);
  const std::string doc =
      std::string("{\"PrivateKeyPath\": \"") + path + "\", \"AdminListen\": \"tcp://[::1]:9999\"}";
  const Outcome norm = Invoke({"-useconf", "-normaliseconf", "-json"}, doc);
  ASSERT_EQ(norm.status, 0) << norm.err;
  const auto j = platform::Json::parse(norm.out);
  EXPECT_FALSE(j.contains("PrivateKey"));
  EXPECT_EQ(j["PrivateKeyPath"], path);
  EXPECT_EQ(j["AdminListen"], "none");
  // The key in the file is the generated one.
  EXPECT_EQ(Invoke({"-useconf", "-publickey"}, doc).out,
            Invoke({"-useconf", "-publickey"}, gen.out).out);
  ::unlink(path);
}

TEST(CliTest, LoggerSetUp) {
  const Outcome verbose = Invoke({"-loglevel", "verbose", "-version"});
  EXPECT_TRUE(HasTimePrefix(verbose.log)) << verbose.log;
  EXPECT_EQ(verbose.log.substr(20), "Loglevel parse failed. Set default level(info)\n");
  EXPECT_EQ(Invoke({"-loglevel", "DEBUG", "-version"}).log, "");
  const Outcome missing = Invoke({"-logto", "/nonexistent-dir/wayfold.log", "-version"});
  EXPECT_TRUE(HasTimePrefix(missing.log)) << missing.log;
  EXPECT_EQ(missing.log.substr(20), "Logging defaulting to stdout\n");
  // The warning is hidden when only errors are enabled.
  EXPECT_EQ(
      Invoke({"-logto", "/nonexistent-dir/wayfold.log", "-loglevel", "error", "-version"}).log, "");
}

TEST(CliTest, FatalErrorsAndRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {{"-useconf"}, "{\n", "hjson: line 1, column 1: '{' is never closed (missing '}')\n"},
      {{"-useconf", "-address"},
       "PrivateKey: xyz\n",
       "config: PrivateKey: invalid byte: U+0078 'x'\n"},
      {{"-useconf", "-address"},
       "PrivateKey: abcd\n",
       "config: PrivateKey must be 64 bytes (128 hex digits), but it is 2 bytes\n"},
      {{"-useconffile", "/nonexistent/wayfold.conf"},
       "",
       "open /nonexistent/wayfold.conf: No such file or directory\n"},
      // A key in AllowedPublicKeys that is not hexadecimal stops the run before the node starts.
      {{"-useconf"},
       "AllowedPublicKeys: [\"xyz\"]\nAdminListen: none\nMulticastInterfaces: []\n",
       "invalid byte: U+0078 'x'\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = Invoke(c.args, c.input);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace wayfold::cli
