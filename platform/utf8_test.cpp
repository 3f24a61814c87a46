#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace wayfold::platform {
namespace {

TEST(UTF8Test, AppendEncodesEachLength) {
  const struct {
    std::uint32_t cp;
    std::string_view want;
  } cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x41, "A"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xfffd, "\xef\xbf\xbd"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUTF8(c.cp, &out);
    EXPECT_EQ(out, "x" + std::string(c.want)) << std::hex << c.cp;
    EXPECT_EQ(UTF8SequenceLength(c.want), c.want.size()) << std::hex << c.cp;
  }
}

TEST(UTF8Test, SequenceLengthRefusesBadForms) {
  const struct {
    std::string_view in;
    std::size_t want;
  } cases[] = {
      {"a\xff", 1},                 // only the first sequence counts
      {"\xc3\xa9z", 2},             // U+00E9 then ASCII
      {"\x80", 0},                  // stray continuation byte
      {"\xc0\x80", 0},              // overlong NUL
      {"\xc1\xbf", 0},              // overlong U+007F
      {"\xe0\x9f\xbf", 0},          // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", 0},      // overlong U+FFFF
      {"\xed\xa0\x80", 0},          // surrogate U+D800
      {"\xed\x9f\xbf", 3},          // U+D7FF, just below the surrogates
      {"\xf4\x90\x80\x80", 0},      // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},      // lead byte never used
      {"\xe2\x82", 0},              // cut short
      {"\xe2\x28\xa1", 0},          // second byte no continuation
      {"\xf0\x9f\x98\x80\x80", 4},  // U+1F600 followed by a stray byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTF8SequenceLength(c.in), c.want) << ::testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace wayfold::platform
