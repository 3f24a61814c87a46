// The routing layer's error codes. The encryption layer above returns the same values.
//
// An `Error` is a plain number compared by value; its text is its own name. Where an operation must
// hand back a platform::Error (a link's read loop also ends on stream errors), `AsError` gives one
// shared platform::Error per code, so callers can test with Is(AsError(ErrClosed)) and `CodeOf`
// recovers the code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace wayfold::overlay::types {

enum class Error : uint64_t {
  ErrUndefined = 0,
  ErrEncode = 1,
  ErrDecode = 2,
  ErrClosed = 3,
  ErrTimeout = 4,
  ErrBadMessage = 5,
  ErrEmptyMessage = 6,
  ErrOversizedMessage = 7,
  ErrUnrecognizedMessage = 8,
  ErrPeerNotFound = 9,
  ErrBadAddress = 10,
  ErrBadKey = 11,
};

inline constexpr Error ErrUndefined = Error::ErrUndefined;
inline constexpr Error ErrEncode = Error::ErrEncode;
inline constexpr Error ErrDecode = Error::ErrDecode;
inline constexpr Error ErrClosed = Error::ErrClosed;
inline constexpr Error ErrTimeout = Error::ErrTimeout;
inline constexpr Error ErrBadMessage = Error::ErrBadMessage;
inline constexpr Error ErrEmptyMessage = Error::ErrEmptyMessage;
inline constexpr Error ErrOversizedMessage = Error::ErrOversizedMessage;
inline constexpr Error ErrUnrecognizedMessage = Error::ErrUnrecognizedMessage;
inline constexpr Error ErrPeerNotFound = Error::ErrPeerNotFound;
inline constexpr Error ErrBadAddress = Error::ErrBadAddress;
inline constexpr Error ErrBadKey = Error::ErrBadKey;

// The code's name ("ErrDecode"), or "Error(N)" for a value outside the table.
std::string ToString(Error e);

// One shared platform::Error per code (same identity on every call) whose text is ToString(e).
const platform::Error& AsError(Error e);

// The code behind a platform::Error made by AsError (looking through wrapping), if any.
std::optional<Error> CodeOf(const platform::Error& err);

}  // namespace wayfold::overlay::types
