/*
 * Checks splitting with a table of inputs, and joining with literal results plus a round trip back
 * through the splitter. Each table row holds either both expected halves or the full error text,
 * and the loop chooses its assertions by which of them is set. Error texts are compared whole, so
 * a change of wording fails here.
 */
#include "platform/hostport.h"

#include <gtest/gtest.h>

namespace wayfold::platform {
namespace {

// In failing rows host and port are null, so they may be read only after err has been found null.
struct splitCase {
  const char* in;
  const char* host;
  const char* port;
  const char* err;  // null when it splits
};

TEST(HostPortTest, Split) {
  const splitCase cases[] = {
      {"localhost:80", "localhost", "80", nullptr},
      {"127.0.0.1:9001", "127.0.0.1", "9001", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%eth0]:9001", "fe80::1%eth0", "9001", nullptr},
      {":0", "", "0", nullptr},
      {"[]:80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]80", nullptr, nullptr, "address [::1]80: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.err) {
      EXPECT_EQ(r.err.text(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.err.text();
      EXPECT_EQ(r.value.host, c.host);
      EXPECT_EQ(r.value.port, c.port);
    }
  }
}

TEST(HostPortTest, JoinRoundTrips) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "1"), "[fe80::1%eth0]:1");
  EXPECT_EQ(JoinHostPort("example.org", "443"), "example.org:443");
  EXPECT_EQ(JoinHostPort("", "0"), ":0");
  // "::1" travels as "[::1]:7" and the empty host as ":7", so both branches of the join are undone
  // by the split.
  for (const char* h : {"::1", "10.0.0.1", "name", ""}) {
    auto r = SplitHostPort(JoinHostPort(h, "7"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.host, h);
    EXPECT_EQ(r.value.port, "7");
  }
}

}  // namespace
}  // namespace wayfold::platform
