// URL parsing and text form. Each component has its own set of characters that may stand
// unescaped; decoding checks the escapes and, in a host, the characters themselves.
#include "platform/url.h"

#include <cstdint>

namespace wayfold::platform {

namespace {

// Splits URL text into the fields of a URL, builds text back from them, and does the
// percent-coding both ways. A mode value picks the rules: shouldEscape says which characters may
// stand bare in that component, and escape, unescape and validEncoded all consult it. ParseURL
// peels parts off a shrinking view in a fixed order: fragment, scheme, query, authority, then
// path. Errors from the helpers travel up as values, and ParseURL wraps them with the quoted
// input. Text runs the other way, escaping the decoded fields and using the path's original
// spelling while it still matches. The functions share no mutable state.
enum class mode { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Serves both directions: escape encodes what this returns true for, and unescape rejects such
// ASCII characters when they stand bare in a host or zone. Loosening a set here therefore also
// changes which hosts parse.
bool shouldEscape(char c, mode m) {
  if (unreserved(c)) return false;
  // Brackets and colons must stay bare so that "[::1]:80" survives in one piece. Characters not
  // listed, such as '/', '?' and '@', drop through to the final return and count as needing an
  // escape.
  if (m == mode::host || m == mode::zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (m) {
        case mode::path: return c == '?';
        // A segment must not bring its own separators, so '/' is escaped here although a whole
        // path leaves it bare.
        case mode::pathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case mode::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case mode::queryComponent: return true;
        case mode::fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (m == mode::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Returns -1 for a non-digit; unescape tests for that before it combines two digits.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go-like %q: the text in double quotes with escapes for quotes, backslashes and non-printables.
std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control range, so UTF-8 text is
  // copied as it is, and keeps the table index below from going negative. Byte 0x1b comes out as
  // \x1b.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  out += '"';
  return out;
}

// Decodes in one pass, so the output of an escape is not scanned again: "%2541" gives "%41", not
// "A". Apart from the host, zone and query rules below, the modes decode alike.
Result<std::string> unescape(std::string_view s, mode m) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The length test must come first, as it guards the two reads after it. For a cut-off "%4",
      // substr clamps to the end and the message quotes just those two characters.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return {"", Error::New("invalid URL escape " + quote(bad))};
      }
      int v = unhex(s[i + 1]) * 16 + unhex(s[i + 2]);
      // In a host name an escape may only stand for a byte of a multi-byte UTF-8 sequence
      // ("%25" excepted, which names a zone); in a zone anything goes.
      if (m == mode::host && v < 0x80 && s.substr(i, 3) != "%25") {
        return {"", Error::New("invalid URL escape " + quote(s.substr(i, 3)))};
      }
      out += char(v);
      i += 3;
      continue;
    }
    // Checks only characters written bare; decoded bytes have already taken the continue above.
    // Raw bytes from 0x80 up are let through, so an unescaped UTF-8 host is accepted.
    if ((m == mode::host || m == mode::zone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(c, m)) {
      return {"", Error::New("invalid character " + quote(std::string_view(&c, 1)) +
                             " in host name")};
    }
    // Only a literal plus becomes a space. "%2B" was decoded in the branch above and stays a plus.
    if (c == '+' && m == mode::queryComponent) c = ' ';
    out += c;
    ++i;
  }
  return {std::move(out), {}};
}

std::string escape(std::string_view s, mode m) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Must come before the shouldEscape test, which is true for a space and would write "%20".
    if (c == ' ' && m == mode::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, m)) {
      // Without the unsigned conversion, a byte such as 0xC3 could be negative as a char and index
      // outside the table.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Whether `s` is a valid escaped form of a path (used to keep the path as written).
bool validEncoded(std::string_view s, mode m) {
  // Accepts '[', ']' and '%' beyond what shouldEscape leaves bare, so a path written with raw
  // brackets keeps its spelling; the digits after a '%' are not checked here.
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, m)) return false;
    }
  }
  return true;
}

// Takes the colon along with the digits. An empty string and a lone ":" both pass, so "host:" is
// accepted and has an empty port.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Looks only at which characters occur. '%' is let through here and its digits are checked when
// ParseURL unescapes the name and password; '@' can occur because the authority is split at its
// last one.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (unreserved(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Checks the port on the raw text before any decoding, and returns the host with its brackets and
// port still attached.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return {"", Error::New("missing ']' in host")};
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return {"", Error::New("invalid port " + quote(colonPort) + " after host")};
    }
    // The three pieces need different rules, since a zone may hold escapes that a host may not.
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80", and the result is
    // "[fe80::1%en0]:80". Without a zone, control falls through to the plain host decoding at the
    // end.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      Result<std::string> h1 = unescape(host.substr(0, zone), mode::host);
      if (h1.err) return h1;
      Result<std::string> h2 = unescape(host.substr(zone, i - zone), mode::zone);
      if (h2.err) return h2;
      Result<std::string> h3 = unescape(host.substr(i), mode::host);
      if (h3.err) return h3;
      return {h1.value + h2.value + h3.value, {}};
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return {"", Error::New("invalid port " + quote(colonPort) + " after host")};
    }
  }
  return unescape(host, mode::host);
}

// Either output pointer may be null. The port output is left untouched when there is no port, so
// callers pass in an empty string.
void splitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  std::string h = hostport;
  size_t colon = h.rfind(':');
  // A colon inside an address must not count as a port separator. In "[::1]" the last colon is
  // followed by "1]", which is not all digits, so nothing is cut and only the brackets go, giving
  // "::1".
  if (colon != std::string::npos && validOptionalPort(std::string_view(h).substr(colon))) {
    if (port) *port = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (host) *host = h;
}

// Keeps rawPath only when re-encoding would lose the spelling. "/a%2Fb" decodes to "/a/b", which
// escapes to "/a/b" and not to the input, so the original is stored.
Error setPath(URL& u, std::string_view p) {
  Result<std::string> path = unescape(p, mode::path);
  if (path.err) return path.err;
  u.path = path.value;
  if (escape(u.path, mode::path) == p) {
    u.rawPath.clear();
  } else {
    u.rawPath = std::string(p);
  }
  return {};
}

std::string escapedPath(const URL& u) {
  // rawPath is only a hint: it is used while it still decodes to path. If a caller changes path
  // alone, the comparison fails and the new path is escaped afresh. The decoding also catches bad
  // escapes, as validEncoded accepts any '%'.
  if (!u.rawPath.empty() && validEncoded(u.rawPath, mode::path)) {
    Result<std::string> p = unescape(u.rawPath, mode::path);
    if (p.ok() && p.value == u.path) return u.rawPath;
  }
  if (u.path == "*") return "*";
  return escape(u.path, mode::path);
}

}  // namespace

std::string URL::Hostname() const {
  std::string h;
  splitHostPort(host, &h, nullptr);
  return h;
}

std::string URL::Port() const {
  std::string p;
  splitHostPort(host, nullptr, &p);
  return p;
}

// Drops the error; callers that must notice a malformed query call ParseQuery themselves.
URLValues URL::Query() const { return ParseQuery(rawQuery).value; }

std::string URL::Text() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  // An opaque part excludes the rest: when it is set, user, host and path are not written.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) {
        out += escape(username, mode::userPassword);
        if (hasPassword) {
          out += ':';
          out += escape(password, mode::userPassword);
        }
        out += '@';
      }
      if (!host.empty()) out += escape(host, mode::host);
    }
    std::string p = escapedPath(*this);
    // Without the added slash, host "a" and path "b" would run together as "ab".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // Empty here means no scheme, user or host was written, so the path opens the text. Path "a:b"
    // becomes "./a:b" and "//x" becomes "/.//x", while "x/a:b" is left alone because its slash
    // comes first.
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme, and one that
      // starts with two slashes as a host.
      size_t slash = p.find('/');
      size_t colon = p.find(':');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        out += "./";
      } else if (p.starts_with("//")) {
        out += "/.";
      }
    }
    out += p;
  }
  // forceQuery keeps the bare "?" of a URL like "/a?", which an empty rawQuery alone could not
  // show.
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escape(fragment, mode::fragment);
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Result<URL>{{}, Error::New("parse " + quote(text) + ": " + why)};
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  // Cut off first, so that a '?', ':' or '/' inside the fragment is not taken for a delimiter of
  // an earlier part.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    Result<std::string> f = unescape(rest.substr(h + 1), mode::fragment);
    if (f.err) return fail(f.err.text());
    u.fragment = f.value;
    rest = rest.substr(0, h);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) {
        if (s >= 'A' && s <= 'Z') s = char(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest = rest.substr(0, rest.size() - 1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // The opaque text is stored undecoded, and the query and fragment have already been taken off
    // it.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {std::move(u), {}};
    }
    size_t slash = rest.find('/');
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t s = authority.find('/'); s != std::string_view::npos) {
      rest = authority.substr(s);
      authority = authority.substr(0, s);
    }
    std::string_view hostText = authority;
    // The last '@' ends the user information, so "a@b@h" has user "a@b" and host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostText = authority.substr(at + 1);
      if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
      u.hasUser = true;
      std::string_view user = userinfo, pass;
      // The first colon splits, so a password may contain further colons. hasPassword tells "u:@h"
      // from "u@h", as both leave the password empty.
      if (size_t c = userinfo.find(':'); c != std::string_view::npos) {
        user = userinfo.substr(0, c);
        pass = userinfo.substr(c + 1);
        u.hasPassword = true;
      }
      // Decoding must follow the splitting, or an escaped "%3A" in the name would act as a
      // separator.
      Result<std::string> un = unescape(user, mode::userPassword);
      if (un.err) return fail(un.err.text());
      Result<std::string> pw = unescape(pass, mode::userPassword);
      if (pw.err) return fail(pw.err.text());
      u.username = un.value;
      u.password = pw.value;
    }
    Result<std::string> host = parseHost(hostText);
    if (host.err) return fail(host.err.text());
    u.host = host.value;
  }
  if (Error e = setPath(u, rest)) return fail(e.text());
  return {std::move(u), {}};
}

Result<URLValues> ParseQuery(std::string_view query) {
  Result<URLValues> r;
  // The query is advanced before a pair is examined, so each continue below still makes progress.
  // A bad pair is skipped and only the first error is kept, which means a result can carry both
  // values and an error: "a=1;b=2&c=3" gives the semicolon error and c.
  while (!query.empty()) {
    std::string_view key = query;
    if (size_t a = query.find('&'); a != std::string_view::npos) {
      key = query.substr(0, a);
      query = query.substr(a + 1);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      if (!r.err) r.err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Splits at the first '=': "a=b=c" gives "b=c" for a, and a bare "a" gives an empty value.
    if (size_t e = key.find('='); e != std::string_view::npos) {
      value = key.substr(e + 1);
      key = key.substr(0, e);
    }
    Result<std::string> k = QueryUnescape(key);
    if (k.err) {
      if (!r.err) r.err = k.err;
      continue;
    }
    Result<std::string> v = QueryUnescape(value);
    if (v.err) {
      if (!r.err) r.err = v.err;
      continue;
    }
    r.value[k.value].push_back(v.value);
  }
  return r;
}

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, mode::queryComponent); }
// Leaves '+' as it is, unlike the query form.
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, mode::pathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, mode::queryComponent); }
// Escapes '/' too, so "a/b c" becomes "a%2Fb%20c" and stays one segment.
std::string PathEscape(std::string_view s) { return escape(s, mode::pathSegment); }

}  // namespace wayfold::platform
