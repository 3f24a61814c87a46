/*
 * Checks the text of error codes, the identity of shared errors through wrapping, and the hex form
 * of addresses.
 */
#include <gtest/gtest.h>

#include "overlay/types/addr.h"
#include "overlay/types/error.h"

namespace wayfold::overlay::types {
namespace {

// 12 is the first value past the name table and 18446744073709551615 the largest uint64_t; both
// must take the numeric form.
TEST(ErrorTest, NamesAndUnknownValues) {
  struct Case {
    uint64_t value;
    const char* text;
  } cases[] = {
      {0, "ErrUndefined"},
      {1, "ErrEncode"},
      {2, "ErrDecode"},
      {3, "ErrClosed"},
      {4, "ErrTimeout"},
      {5, "ErrBadMessage"},
      {6, "ErrEmptyMessage"},
      {7, "ErrOversizedMessage"},
      {8, "ErrUnrecognizedMessage"},
      {9, "ErrPeerNotFound"},
      {10, "ErrBadAddress"},
      {11, "ErrBadKey"},
      {12, "Error(12)"},
      {18446744073709551615ull, "Error(18446744073709551615)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(static_cast<Error>(c.value)), c.text) << c.value;
  }
}

TEST(ErrorTest, AsErrorHasStableIdentityAndRoundTrips) {
  const platform::Error& a = AsError(ErrClosed);
  const platform::Error& b = AsError(ErrClosed);
  EXPECT_TRUE(a.Is(b));
  EXPECT_EQ(a.text(), "ErrClosed");
  EXPECT_FALSE(a.Is(AsError(ErrDecode)));
  // This AsError call also puts ErrBadKey in the table, so the same-text error below is rejected
  // with a candidate present.
  platform::Error wrapped = platform::Error::Wrap("", AsError(ErrBadKey));
  EXPECT_EQ(CodeOf(wrapped), ErrBadKey);
  EXPECT_EQ(CodeOf(platform::Error::New("ErrBadKey")), std::nullopt);  // text is never compared
  // An empty error returns before the table is searched.
  EXPECT_EQ(CodeOf(platform::Error()), std::nullopt);
}

TEST(AddrTest, NetworkAndHex) {
  // 0x01 shows that a leading zero is kept, 0xAB that digits come out lower-case.
  Addr a(std::vector<uint8_t>{0x01, 0xAB});
  EXPECT_EQ(a.String(), "01ab");
  EXPECT_EQ(a.Network(), "ed25519.PublicKey");
  EXPECT_EQ(Addr().String(), "");
}

}  // namespace
}  // namespace wayfold::overlay::types
