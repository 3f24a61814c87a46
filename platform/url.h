// URLs: scheme "://" [user[:password]@] host[:port] path ["?" query] ["#" fragment].
//
// ParseURL follows the usual rules of a standard URL parser for the URIs this program uses
// (peering and listen URIs, admin endpoints): the scheme is lower-cased; user information, host
// and path are percent-decoded; an IPv6 literal host stays in brackets and may carry a zone written
// "%25zone" (decoded to "%zone"); a port must be decimal digits. Query() splits the raw query into
// repeated keys with percent- and "+"-decoding. Text() writes the URL back with the needed escapes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace wayfold::platform {

// Query keys to their values, in order of appearance.
using URLValues = std::map<std::string, std::vector<std::string>>;

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // "scheme:opaque" forms without "//" and without a leading "/"
  bool hasUser = false;  // user information was present (even empty)
  std::string username;
  std::string password;
  bool hasPassword = false;
  std::string host;  // host part: "host", "host:port", "[v6%zone]:port" (decoded)
  std::string path;  // decoded
  std::string rawPath;  // the path as written, when its encoding differs from the default
  std::string rawQuery;
  bool forceQuery = false;  // a "?" with an empty query
  std::string fragment;

  // The host without port and brackets (with its zone).
  std::string Hostname() const;
  // The port, or empty.
  std::string Port() const;
  // The query's values; malformed pairs are skipped.
  URLValues Query() const;
  // The text form.
  std::string Text() const;
};

// Parses an absolute or relative URL. Errors read "parse <quoted text>: <reason>".
Result<URL> ParseURL(std::string_view text);

// Parses a query string ("a=1&b=2&a=3"); returns the values of the good pairs and the first error
// ("invalid URL escape ..." or "invalid semicolon separator in query").
Result<URLValues> ParseQuery(std::string_view query);

// Percent-decoding: in query mode "+" is a space.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Percent-encoding for a query component ("+" for space) and for a path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace wayfold::platform
