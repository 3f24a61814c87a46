// Link handshake, in the order each side runs it:
//   1. encode our metadata (version 0.5, our key, the link priority), signed over the keyed hash;
//   2. set the connection's deadline to now + 6 s;
//   3. write the whole message in one write;
//   4. decode the peer's message with the same password (closing the connection on failure);
//   5. check the peer's version;
//   6. clear the deadline.
#include "src/core/version.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

namespace wayfold::core {

using overlay::encrypted::edPriv;
using platform::Error;
using platform::Result;

const Error& ErrHandshakePreamble() {
  static const Error e = Error::New("invalid handshake preamble");
  return e;
}
const Error& ErrHandshakeLength() {
  static const Error e = Error::New("invalid handshake length");
  return e;
}
const Error& ErrInvalidPassword() {
  static const Error e = Error::New("invalid password supplied");
  return e;
}
const Error& ErrHashFailed() {
  static const Error e = Error::New("failed to generate hash");
  return e;
}
const Error& ErrIncorrectPassword() {
  static const Error e = Error::New("password is incorrect");
  return e;
}
const Error& ErrBlake2bKeySize() {
  static const Error e = Error::New("blake2b: invalid key size");
  return e;
}

namespace {

constexpr uint8_t kPreamble[4] = {'m', 'e', 't', 'a'};
constexpr size_t kDigestSize = 64;
constexpr size_t kFieldHeaderSize = 4;

void putU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// BLAKE2b-512 of `data` keyed with the password (unkeyed when empty).
class keyedHash {
 public:
  // Fails with ErrBlake2bKeySize when the password is longer than 64 bytes.
  Error init(std::string_view password) {
    if (password.size() > metaMaxPasswordSize) return ErrBlake2bKeySize();
    if (crypto_generichash_init(&st_, reinterpret_cast<const uint8_t*>(password.data()),
                                password.size(), kDigestSize) != 0) {
      return ErrBlake2bKeySize();
    }
    return {};
  }
  // Returns how many bytes were taken in.
  size_t write(std::span<const uint8_t> data) {
    return crypto_generichash_update(&st_, data.data(), data.size()) == 0 ? data.size() : 0;
  }
  void sum(uint8_t out[kDigestSize]) { crypto_generichash_final(&st_, out, kDigestSize); }
  ~keyedHash() { sodium_memzero(&st_, sizeof st_); }

 private:
  crypto_generichash_state st_;
};

// Reads exactly buf.size() bytes with `read`, which returns (count, error) like Conn::Read.
template <class ReadFn>
Error readFull(ReadFn&& read, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> r = read(buf.subspan(got));
    if (r.err) return r.err;
    if (r.value == 0) return platform::ErrEOF();
    got += r.value;
  }
  return {};
}

template <class ReadFn>
Error decodeFrom(version_metadata& m, ReadFn&& read, std::string_view password) {
  m = version_metadata{};
  uint8_t header[metaHeaderSize];
  if (Error e = readFull(read, header)) return e;
  if (std::memcmp(header, kPreamble, sizeof kPreamble) != 0) return ErrHandshakePreamble();
  const size_t length = getU16(header + 4);
  if (length < metaSignatureSize) return ErrHandshakeLength();
  std::vector<uint8_t> body(length);
  if (Error e = readFull(read, body)) return e;

  const size_t fieldsEnd = length - metaSignatureSize;
  size_t at = 0;
  while (fieldsEnd - at >= kFieldHeaderSize) {
    const uint16_t tag = getU16(&body[at]);
    const size_t len = getU16(&body[at + 2]);
    at += kFieldHeaderSize;
    if (len > fieldsEnd - at) break;  // runs past the field area: the rest is not parsed
    const uint8_t* v = &body[at];
    // A known field whose value is shorter than it needs is skipped: we never read past it.
    switch (tag) {
      case metaVersionMajor:
        if (len >= 2) m.majorVer = getU16(v);
        break;
      case metaVersionMinor:
        if (len >= 2) m.minorVer = getU16(v);
        break;
      case metaPublicKey:
        if (len >= overlay::encrypted::edPubSize) {
          m.publicKey.assign(v, v + overlay::encrypted::edPubSize);
        }
        break;
      case metaPriority:
        if (len >= 1) m.priority = v[0];
        break;
      default:
        break;
    }
    at += len;
  }

  keyedHash h;
  if (h.init(password)) return ErrInvalidPassword();
  if (m.publicKey.size() != overlay::encrypted::edPubSize ||
      h.write(m.publicKey) != m.publicKey.size()) {
    return ErrHashFailed();
  }
  uint8_t digest[kDigestSize];
  h.sum(digest);
  overlay::encrypted::edSig sig;
  std::memcpy(sig.data(), &body[fieldsEnd], metaSignatureSize);
  overlay::encrypted::edPub key;
  std::memcpy(key.data(), m.publicKey.data(), key.size());
  if (!overlay::encrypted::edCheck(digest, sig, key)) return ErrIncorrectPassword();
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> version_metadata::encode(const edPriv& priv,
                                                      std::string_view password) const {
  std::vector<uint8_t> b;
  b.reserve(metaMessageSize);
  b.insert(b.end(), kPreamble, kPreamble + sizeof kPreamble);
  putU16(b, 0);  // length, filled in last
  putU16(b, metaVersionMajor);
  putU16(b, 2);
  putU16(b, majorVer);
  putU16(b, metaVersionMinor);
  putU16(b, 2);
  putU16(b, minorVer);
  putU16(b, metaPublicKey);
  putU16(b, overlay::encrypted::edPubSize);
  b.insert(b.end(), publicKey.begin(), publicKey.end());
  putU16(b, metaPriority);
  putU16(b, 1);
  b.push_back(priority);

  keyedHash h;
  if (Error e = h.init(password)) return {{}, e};
  const size_t n = h.write(publicKey);
  if (n != overlay::encrypted::edPubSize || publicKey.size() != overlay::encrypted::edPubSize) {
    return {{}, Error::New(fmt::format("hash writer only wrote {} bytes", n))};
  }
  uint8_t digest[kDigestSize];
  h.sum(digest);
  const overlay::encrypted::edSig sig = overlay::encrypted::edSign(digest, priv);
  b.insert(b.end(), sig.begin(), sig.end());
  const size_t length = b.size() - metaHeaderSize;
  b[4] = static_cast<uint8_t>(length >> 8);
  b[5] = static_cast<uint8_t>(length);
  return {std::move(b), {}};
}

Error version_metadata::decode(platform::Conn& stream, std::string_view password) {
  return decodeFrom(
      *this, [&](std::span<uint8_t> buf) { return stream.Read(buf); }, password);
}

Error version_metadata::decode(std::span<const uint8_t> message, std::string_view password) {
  size_t at = 0;
  return decodeFrom(
      *this,
      [&](std::span<uint8_t> buf) -> Result<size_t> {
        if (at == message.size()) return {0, platform::ErrEOF()};
        const size_t n = std::min(buf.size(), message.size() - at);
        std::memcpy(buf.data(), message.data() + at, n);
        at += n;
        return {n, {}};
      },
      password);
}

bool version_metadata::check() const {
  return majorVer == ProtocolVersionMajor && minorVer == ProtocolVersionMinor &&
         publicKey.size() == overlay::encrypted::edPubSize;
}

Result<version_metadata> handshake(platform::Conn& conn, const edPriv& priv,
                                   const HandshakeOptions& opts) {
  // 1. Our metadata.
  version_metadata local;
  local.majorVer = ProtocolVersionMajor;
  local.minorVer = ProtocolVersionMinor;
  local.publicKey.assign(priv.begin() + 32, priv.end());
  local.priority = opts.priority;
  Result<std::vector<uint8_t>> msg = local.encode(priv, opts.password);
  if (msg.err) return {{}, Error::Wrap("failed to generate handshake: ", msg.err)};

  // 2. Both messages must cross within the deadline. (Our Conn's deadline setters cannot fail,
  // so "failed to set handshake deadline" has no path here.)
  conn.SetDeadline(platform::MonoNow() + opts.timeout);

  // 3. One write of the whole message.
  Result<size_t> w = conn.Write(msg.value);
  if (w.err) return {{}, Error::Wrap("write handshake: ", w.err)};
  if (w.value != msg.value.size()) return {{}, Error::New("incomplete handshake send")};

  // 4. The peer's message.
  version_metadata remote;
  if (Error e = remote.decode(conn, opts.password)) {
    conn.Close();
    return {{}, e};
  }

  // 5. Version.
  if (!remote.check()) {
    return {{},
            Error::New(fmt::format("remote node incompatible version (local {}, remote {})",
                                   fmt::format("{}.{}", ProtocolVersionMajor, ProtocolVersionMinor),
                                   fmt::format("{}.{}", remote.majorVer, remote.minorVer)))};
  }

  // 6. From here the routing layer sets its own timers.
  conn.SetDeadline(platform::kNoDeadline);
  return {std::move(remote), {}};
}

}  // namespace wayfold::core
