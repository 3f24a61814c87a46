#include "platform/url.h"

#include <gtest/gtest.h>

namespace wayfold::platform {
namespace {

TEST(URL, Parse) {
  struct tc {
    std::string in;
    std::string scheme, user, pass, host, path, query, hostname, port;
    bool hasUser = false;
  };
  std::vector<tc> cases = {
      {"tcp://1.2.3.4:5", "tcp", "", "", "1.2.3.4:5", "", "", "1.2.3.4", "5"},
      {"TLS://Host.Example:443/?sni=a", "tls", "", "", "Host.Example:443", "/", "sni=a",
       "Host.Example", "443"},
      {"tcp://[::1]:80", "tcp", "", "", "[::1]:80", "", "", "::1", "80"},
      {"tcp://[fe80::1%25eth0]:80?key=ab&key=cd", "tcp", "", "", "[fe80::1%eth0]:80", "",
       "key=ab&key=cd", "fe80::1%eth0", "80"},
      {"tcp://[fe80::1%25en%300]:80", "tcp", "", "", "[fe80::1%en00]:80", "", "", "fe80::1%en00",
       "80"},
      {"unix:///tmp/a%20b.sock", "unix", "", "", "", "/tmp/a b.sock", "", "", ""},
      {"socks://us%65r:p%40ss@proxy:1080/target:99/x", "socks", "user", "p@ss", "proxy:1080",
       "/target:99/x", "", "proxy", "1080", true},
      {"socks://user@proxy:1080/t:1", "socks", "user", "", "proxy:1080", "/t:1", "", "proxy",
       "1080", true},
      {"socks://:pw@proxy:1080/t:1", "socks", "", "pw", "proxy:1080", "/t:1", "", "proxy", "1080",
       true},
      {"tcp://host", "tcp", "", "", "host", "", "", "host", ""},
      {"tcp://host:", "tcp", "", "", "host:", "", "", "host", ""},
      {"quic://[::]:0", "quic", "", "", "[::]:0", "", "", "::", "0"},
  };
  for (const auto& c : cases) {
    Result<URL> r = ParseURL(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.text();
    EXPECT_EQ(r.value.scheme, c.scheme) << c.in;
    EXPECT_EQ(r.value.hasUser, c.hasUser) << c.in;
    EXPECT_EQ(r.value.username, c.user) << c.in;
    EXPECT_EQ(r.value.password, c.pass) << c.in;
    EXPECT_EQ(r.value.host, c.host) << c.in;
    EXPECT_EQ(r.value.path, c.path) << c.in;
    EXPECT_EQ(r.value.rawQuery, c.query) << c.in;
    EXPECT_EQ(r.value.Hostname(), c.hostname) << c.in;
    EXPECT_EQ(r.value.Port(), c.port) << c.in;
  }
}

TEST(URL, Errors) {
  struct tc {
    std::string in, err;
  };
  std::vector<tc> cases = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"tcp://host:port", "parse \"tcp://host:port\": invalid port \":port\" after host"},
      {"tcp://[::1", "parse \"tcp://[::1\": missing ']' in host"},
      {"tcp://[::1]x:80", "parse \"tcp://[::1]x:80\": invalid port \"x:80\" after host"},
      {"tcp://a b:1", "parse \"tcp://a b:1\": invalid character \" \" in host name"},
      {"tcp://h%zz:1", "parse \"tcp://h%zz:1\": invalid URL escape \"%zz\""},
      {"tcp://h%41:1", "parse \"tcp://h%41:1\": invalid URL escape \"%41\""},
      {"tcp://h:1/%", "parse \"tcp://h:1/%\": invalid URL escape \"%\""},
      {"tcp://u\\x@h:1", "parse \"tcp://u\\\\x@h:1\": net/url: invalid userinfo"},
      {"tcp://h\n:1", "parse \"tcp://h\\n:1\": net/url: invalid control character in URL"},
      {"a:b/c:d", ""},  // opaque: fine
      {"x:y", ""},
      {"1x:y", "parse \"1x:y\": first path segment in URL cannot contain colon"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Result<URL> r = ParseURL(c.in);
    EXPECT_EQ(r.err.text(), c.err) << c.in;
  }
}

TEST(URL, TextRoundTrip) {
  struct tc {
    std::string in, out;
  };
  std::vector<tc> cases = {
      {"tcp://1.2.3.4:5?a=1&b=2", "tcp://1.2.3.4:5?a=1&b=2"},
      {"TCP://h:1", "tcp://h:1"},
      {"tcp://[fe80::1%25eth0]:80", "tcp://[fe80::1%25eth0]:80"},
      {"unix:///tmp/a%20b.sock", "unix:///tmp/a%20b.sock"},
      {"unix:///tmp/a%2fb", "unix:///tmp/a%2fb"},
      {"socks://u:p%40@h:1/t:2", "socks://u:p%40@h:1/t:2"},
      {"tcp://h:1?", "tcp://h:1?"},
      {"tcp://h:1#f%20g", "tcp://h:1#f%20g"},
      {"x:opaque?q", "x:opaque?q"},
      // A path of two leading slashes and no host, written out escaped, keeps reading as a path.
      {"%2f%2fh/\xff", "/.//h/%FF"},
  };
  for (const auto& c : cases) {
    Result<URL> r = ParseURL(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.text();
    EXPECT_EQ(r.value.Text(), c.out) << c.in;
    // The text parses back to the same URL.
    Result<URL> again = ParseURL(r.value.Text());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value.Text(), c.out);
  }
  URL u;
  u.scheme = "tcp";
  u.host = "[fe80::2%wlan0]";
  u.path = "/a b";
  EXPECT_EQ(u.Text(), "tcp://[fe80::2%25wlan0]/a%20b");
}

TEST(URL, Query) {
  Result<URLValues> q = ParseQuery("key=a&key=b&priority=1&sni=x%2Ey&p=a+b&empty=&bare&&=v");
  ASSERT_TRUE(q.ok()) << q.err.text();
  EXPECT_EQ(q.value["key"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.value["priority"], (std::vector<std::string>{"1"}));
  EXPECT_EQ(q.value["sni"], (std::vector<std::string>{"x.y"}));
  EXPECT_EQ(q.value["p"], (std::vector<std::string>{"a b"}));
  EXPECT_EQ(q.value["empty"], (std::vector<std::string>{""}));
  EXPECT_EQ(q.value["bare"], (std::vector<std::string>{""}));
  EXPECT_EQ(q.value[""], (std::vector<std::string>{"v"}));
  // Bad pairs are skipped; the first error is reported.
  Result<URLValues> bad = ParseQuery("a=%zz&b=1;c=2&d=4");
  EXPECT_EQ(bad.err.text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(bad.value.size(), 1u);
  EXPECT_EQ(bad.value["d"], (std::vector<std::string>{"4"}));
  EXPECT_EQ(ParseQuery("x=1;y=2").err.text(), "invalid semicolon separator in query");
  EXPECT_EQ(QueryEscape("a b&c/d"), "a+b%26c%2Fd");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(QueryUnescape("a+b%20c").value, "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c").value, "a+b c");
}

}  // namespace
}  // namespace wayfold::platform
