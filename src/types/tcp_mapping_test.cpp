/*
 * Tables of flag values drive TCPMappings::Set, with results compared as text so that parsing and
 * printing are checked together. Refusals are matched on the full message, which makes the error
 * wording, and the order in which the pieces are checked, part of what is tested.
 */
#include "src/types/tcp_mapping.h"

#include <gtest/gtest.h>

namespace wayfold::types {
namespace {

// Covers each number of pieces, both address families, the two ends of the port range and an
// explicit plus sign. A missing mapped port must equal the listen port, and a missing host must
// become ::1.
TEST(TCPMappingTest, AcceptedForms) {
  struct Case {
    const char* value;
    std::uint16_t listen;
    const char* mapped;
  } cases[] = {
      {"22", 22, "[::1]:22"},
      {"22:192.168.1.1", 22, "192.168.1.1:22"},
      {"22:192.168.1.1:2022", 22, "192.168.1.1:2022"},
      {"22:[::1]:2022", 22, "[::1]:2022"},
      {"8080:[fe80::1]:80", 8080, "[fe80::1]:80"},
      {"65535:10.0.0.1:1", 65535, "10.0.0.1:1"},
      {"+22", 22, "[::1]:22"},
  };
  for (const auto& c : cases) {
    // A fresh list per case, so the size check sees this value alone.
    TCPMappings m;
    ASSERT_TRUE(m.Set(c.value).ok()) << c.value;
    ASSERT_EQ(m.list().size(), 1u);
    EXPECT_EQ(m.list()[0].Listen.port, c.listen);
    EXPECT_FALSE(m.list()[0].Listen.ip) << c.value;
    EXPECT_EQ(m.list()[0].Mapped.String(), c.mapped) << c.value;
    EXPECT_EQ(m.list()[0].Listen.String(), ":" + std::to_string(c.listen));
  }
}

// The piece count decides which error appears. "2022:22" has two pieces, so "22" is judged as an
// address, not as a port; "22:::1" has more, so "::1" goes to the host-port split and fails there
// for want of brackets. "70000" parses as an integer and fails on the port range, while the
// twenty-digit number already fails in the integer parser.
TEST(TCPMappingTest, RefusedForms) {
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"2022:22", "invalid mapped address \"22\""},
      {"0", "listen port must not be zero"},
      {"22:192.168.1.1:0", "mapped port must not be zero"},
      {"22:localhost:2022", "invalid mapped address \"localhost\""},
      {"22:::1", "failed to split host and port: address ::1: too many colons in address"},
      {"22:[::1]", "failed to split host and port: address [::1]: missing port in address"},
      {"22:[::1:80", "failed to split host and port: address [::1:80: missing ']' in address"},
      {"22:[::1]x:1", "failed to split host and port: address [::1]x:1: missing port in address"},
      {"22:a]:1", "failed to split host and port: address a]:1: unexpected ']' in address"},
      {"22:a[b:1", "failed to split host and port: address a[b:1: unexpected '[' in address"},
      {"ssh", "listen port is invalid: parsing \"ssh\": invalid syntax"},
      {"", "listen port is invalid: parsing \"\": invalid syntax"},
      {"22:", "invalid mapped address \"\""},
      {"22:1.2.3.4:x", "mapped port is invalid: parsing \"x\": invalid syntax"},
      {"70000", "listen port is invalid: port 70000 is outside 1-65535"},
      {"-1", "listen port is invalid: port -1 is outside 1-65535"},
      {"22:1.2.3.4:99999999999999999999",
       "mapped port is invalid: parsing \"99999999999999999999\": value out of range"},
      {"22:192.168.01.1", "invalid mapped address \"192.168.01.1\""},
  };
  for (const auto& c : cases) {
    TCPMappings m;
    const auto err = m.Set(c.value);
    EXPECT_EQ(err.text(), c.error) << c.value;
    // A refused value must not leave a partly filled mapping behind.
    EXPECT_TRUE(m.list().empty());
  }
}

TEST(TCPMappingTest, OccurrencesAppendInOrder) {
  TCPMappings m;
  ASSERT_TRUE(m.Set("22").ok());
  // A refusal between two good values neither adds an entry nor disturbs those around it.
  ASSERT_FALSE(m.Set("0").ok());
  ASSERT_TRUE(m.Set("22:10.1.1.1").ok());
  ASSERT_EQ(m.list().size(), 2u);
  EXPECT_EQ(m.list()[0].Mapped.String(), "[::1]:22");
  EXPECT_EQ(m.list()[1].Mapped.String(), "10.1.1.1:22");
  EXPECT_EQ(m.String(), "");
}

}  // namespace
}  // namespace wayfold::types
