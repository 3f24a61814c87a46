/*
 * Turns an address's bytes into hex text, whatever their length.
 */
#include "overlay/types/addr.h"

#include "platform/hex.h"

namespace wayfold::overlay::types {

std::string Addr::String() const { return platform::HexEncode(bytes_); }

}  // namespace wayfold::overlay::types
