/*
 * Checks the client from its pure helpers up to whole runs. The first tests call BuildRequest,
 * DurationText and PrintTable directly and compare exact text. The last one starts a real admin
 * socket inside the test process and calls Run against it, checking exit status and both output
 * streams, first while the socket is up and then after it is destroyed.
 */
#include "cmd/wayfoldctl/ctl.h"

#include <sstream>

#include <gtest/gtest.h>

#include "src/admin/admin_socket.h"

namespace wayfold::ctl {
namespace {

using nlohmann::ordered_json;

TEST(Ctl, BuildRequest) {
  ordered_json req;
  std::string why;
  // The "=" inside the URI must survive, and "true" must arrive as a boolean, not as text.
  ASSERT_TRUE(BuildRequest("addPeer", {"uri=tcp://h:1?a=b", "interface=eth0", "x=true"}, &req, &why));
  EXPECT_EQ(req.dump(),
            R"({"request":"addPeer","arguments":{"uri":"tcp://h:1?a=b","interface":"eth0","x":true}})");
  EXPECT_FALSE(BuildRequest("addPeer", {"uri"}, &req, &why));
  EXPECT_NE(why.find("\"uri\""), std::string::npos);
}

TEST(Ctl, DurationText) {
  EXPECT_EQ(DurationText(0.4), "0s");
  // Fractions are cut off, not rounded up to a minute.
  EXPECT_EQ(DurationText(59.9), "59s");
  EXPECT_EQ(DurationText(61), "1m1s");
  EXPECT_EQ(DurationText(3 * 3600 + 62), "3h1m2s");
}

// One connected and one failed peer cover both row forms. 3145728 bytes is 3 * 1048576, hence
// "3mb", and 75.5 seconds becomes "1m15s".
TEST(Ctl, PeersTable) {
  const ordered_json r = ordered_json::parse(R"({"peers":[
    {"remote":"tcp://a:1","up":true,"inbound":false,"address":"200::1","key":"ab","port":1,
     "priority":3,"bytes_recvd":3145728,"bytes_sent":2048,"uptime":75.5},
    {"remote":"tls://b:2","up":false,"inbound":false,"key":"","port":0,"priority":0,
     "last_error":"connection refused","last_error_time":5000000000}]})");
  std::ostringstream out;
  PrintTable("getpeers", r, out);
  EXPECT_EQ(out.str(),
            "URI        State  Dir  IP Address  Uptime  RX    TX    Pr  Last Error\n"
            "tcp://a:1  Up     Out  200::1      1m15s    3mb   2kb  3   -\n"
            "tls://b:2  Down   Out  -           -       -     -     -   connection refused (5s ago)\n");
}

TEST(Ctl, AgainstASocket) {
  // Port 0 lets the system pick a free port; Addr then tells which.
  auto s = admin::AdminSocket::Listen(nullptr, "tcp://127.0.0.1:0");
  ASSERT_TRUE(s.ok());
  s.value->AddHandler("fail", "", {}, [](std::string_view) -> platform::Result<ordered_json> {
    return {{}, platform::Error::New("no such peer")};
  });
  const std::string ep = "tcp://" + s.value->Addr();
  {
    std::ostringstream out, err;
    EXPECT_EQ(ctl::Run({"wayfoldctl", "-endpoint", ep, "list"}, out, err), 0) << err.str();
    EXPECT_NE(out.str().find("List available commands"), std::string::npos) << out.str();
  }
  {
    std::ostringstream out, err;
    EXPECT_EQ(ctl::Run({"wayfoldctl", "-endpoint", ep, "-json", "list"}, out, err), 0);
    EXPECT_EQ(ordered_json::parse(out.str())["status"], "success");
  }
  {
    std::ostringstream out, err;
    EXPECT_EQ(ctl::Run({"wayfoldctl", "-endpoint", ep, "fail"}, out, err), 1);
    EXPECT_EQ(err.str(), "Error: no such peer\n");
  }
  // The address is copied first because the socket that reports it is destroyed next.
  const std::string addr = s.value->Addr();
  s.value.reset();
  {
    std::ostringstream out, err;
    EXPECT_EQ(ctl::Run({"wayfoldctl", "-endpoint", "tcp://" + addr, "list"}, out, err), 1);
    EXPECT_NE(err.str().find("Is the node running"), std::string::npos);
  }
  {
    std::ostringstream out, err;
    // No command is a usage error, found before any connection is tried.
    EXPECT_EQ(ctl::Run({"wayfoldctl"}, out, err), 2);
  }
}

}  // namespace
}  // namespace wayfold::ctl
