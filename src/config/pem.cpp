// The node key's PEM form (PKCS#8 "PRIVATE KEY") and the self-signed TLS certificate, via GnuTLS.
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <ctime>

#include "platform/flags.h"
#include "platform/hex.h"
#include "src/config/config.h"

namespace wayfold::config {

using platform::Error;
using platform::Result;

namespace {

constexpr std::size_t kSeedSize = 32;
// Not-after of every certificate: 9999-12-31 23:59:59 UTC.
constexpr std::time_t kNotAfter = 253402300799;

// Owns a GnuTLS-allocated datum; wipes it before freeing when it holds a secret.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  bool secret = false;
  ~Datum() {
    if (d.data) {
      if (secret) sodium_memzero(d.data, d.size);
      gnutls_free(d.data);
    }
  }
  std::string str() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

struct PrivKey {
  gnutls_x509_privkey_t k = nullptr;
  PrivKey() { gnutls_x509_privkey_init(&k); }
  ~PrivKey() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};

Error GnuTLSError(const char* what, int rc) {
  return Error::New(fmt::format("{}: {}", what, gnutls_strerror(rc)));
}

// Loads a 64-byte private key into a GnuTLS key.
Error ImportKey(const KeyBytes& priv, PrivKey* key) {
  if (priv.size() != address::kPrivateKeySize) {
    return Error::New(fmt::format("ed25519: bad private key length: {}", priv.size()));
  }
  if (!key->k) return Error::New("out of memory");
  gnutls_datum_t seed{const_cast<unsigned char*>(priv.data()), kSeedSize};
  gnutls_datum_t pub{const_cast<unsigned char*>(priv.data() + kSeedSize), address::kPublicKeySize};
  const int rc =
      gnutls_x509_privkey_import_ecc_raw(key->k, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &seed);
  if (rc < 0) return GnuTLSError("importing the ed25519 key", rc);
  return {};
}

// The first PEM block of `text`: its type and decoded body. False when there is no whole block.
bool DecodePEMBlock(std::string_view text, std::string* type, std::string* der) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::size_t at = 0;
  for (;;) {
    at = text.find(kBegin, at);
    if (at == std::string_view::npos) return false;
    if (at == 0 || text[at - 1] == '\n') break;  // the marker must start a line
    at += kBegin.size();
  }
  const std::size_t type_start = at + kBegin.size();
  const std::size_t line_end = text.find('\n', type_start);
  if (line_end == std::string_view::npos) return false;
  std::string_view line = text.substr(type_start, line_end - type_start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes)
    return false;
  *type = std::string(line.substr(0, line.size() - kDashes.size()));
  const std::string end_marker = fmt::format("-----END {}-----", *type);
  const std::size_t end = text.find(end_marker, line_end + 1);
  if (end == std::string_view::npos) return false;
  std::string_view body = text.substr(line_end + 1, end - line_end - 1);
  // Optional "Name: value" header lines end at an empty line.
  if (const std::size_t nl = body.find('\n');
      nl != std::string_view::npos && body.substr(0, nl).find(':') != std::string_view::npos) {
    const std::size_t blank = body.find("\n\n");
    if (blank == std::string_view::npos) return false;
    body.remove_prefix(blank + 2);
  }
  der->assign(body.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(der->data()), der->size(), body.data(),
                        body.size(), " \t\r\n", &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    sodium_memzero(der->data(), der->size());
    return false;
  }
  der->resize(n);
  return true;
}

}  // namespace

TLSCertificate::~TLSCertificate() {
  if (!key_pem.empty()) sodium_memzero(key_pem.data(), key_pem.size());
  if (!private_key.empty()) sodium_memzero(private_key.data(), private_key.size());
}

Result<std::string> NodeConfig::MarshalPEMPrivateKey() const {
  PrivKey key;
  if (Error e = ImportKey(PrivateKey, &key))
    return {"", Error::Wrap("failed to marshal PKCS8 key: ", e)};
  Datum out;
  out.secret = true;
  const int rc = gnutls_x509_privkey_export2_pkcs8(key.k, GNUTLS_X509_FMT_PEM, nullptr,
                                                   GNUTLS_PKCS_PLAIN, &out.d);
  if (rc < 0) {
    return {"", Error::Wrap("failed to marshal PKCS8 key: ", GnuTLSError("exporting PKCS#8", rc))};
  }
  return {out.str(), {}};
}

Error NodeConfig::UnmarshalPEMPrivateKey(std::string_view pem) {
  std::string type, der;
  if (!DecodePEMBlock(pem, &type, &der)) return Error::New("failed to parse PEM file");
  struct Wipe {
    std::string* s;
    ~Wipe() { sodium_memzero(s->data(), s->size()); }
  } wipe{&der};
  if (type != "PRIVATE KEY") {
    return Error::New(fmt::format("unexpected PEM type {}", platform::Quote(type)));
  }
  PrivKey key;
  if (!key.k) return Error::New("out of memory");
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  int rc =
      gnutls_x509_privkey_import_pkcs8(key.k, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rc < 0) {
    return Error::Wrap("failed to unmarshal PKCS8 key: ", Error::New(gnutls_strerror(rc)));
  }
  if (gnutls_x509_privkey_get_pk_algorithm(key.k) != GNUTLS_PK_EDDSA_ED25519) {
    return Error::New("private key must be ed25519 key");
  }
  gnutls_ecc_curve_t curve;
  Datum x, k;
  k.secret = true;
  rc = gnutls_x509_privkey_export_ecc_raw(key.k, &curve, &x.d, nullptr, &k.d);
  if (rc < 0 || k.d.size != kSeedSize) return Error::New("unexpected ed25519 private key length");
  // The full key is the seed followed by its public key, as the signing library lays it out.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  KeyBytes sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pk, sk.data(), k.d.data);
  if (!PrivateKey.empty()) sodium_memzero(PrivateKey.data(), PrivateKey.size());
  PrivateKey = std::move(sk);
  return {};
}

Result<std::string> NodeConfig::MarshalPEMCertificate() const {
  PrivKey key;
  if (Error e = ImportKey(PrivateKey, &key)) return {"", e};
  gnutls_x509_crt_t crt = nullptr;
  int rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return {"", GnuTLSError("creating the certificate", rc)};
  struct Free {
    gnutls_x509_crt_t c;
    ~Free() { gnutls_x509_crt_deinit(c); }
  } free_crt{crt};
  const std::string cn = platform::HexEncode(
      std::span<const std::uint8_t>(PrivateKey.data() + kSeedSize, address::kPublicKeySize));
  static const unsigned char kSerial[1] = {1};
  const auto step = [&](int r, const char* what) -> Error {
    return r < 0 ? GnuTLSError(what, r) : Error{};
  };
  Error e;
  if (!e) e = step(gnutls_x509_crt_set_version(crt, 3), "setting the certificate version");
  if (!e)
    e = step(gnutls_x509_crt_set_serial(crt, kSerial, sizeof kSerial), "setting the serial number");
  if (!e) {
    e = step(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                           static_cast<unsigned>(cn.size())),
             "setting the common name");
  }
  if (!e)
    e = step(gnutls_x509_crt_set_activation_time(crt, std::time(nullptr)), "setting not-before");
  if (!e) e = step(gnutls_x509_crt_set_expiration_time(crt, kNotAfter), "setting not-after");
  if (!e) {
    e = step(gnutls_x509_crt_set_key_usage(
                 crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT),
             "setting the key usage");
  }
  if (!e)
    e = step(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0),
             "setting the key purpose");
  if (!e)
    e = step(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "setting the basic constraints");
  if (!e) e = step(gnutls_x509_crt_set_key(crt, key.k), "setting the certificate key");
  if (!e)
    e = step(gnutls_x509_crt_sign2(crt, crt, key.k, GNUTLS_DIG_SHA512, 0),
             "signing the certificate");
  if (e) return {"", e};
  Datum out;
  rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out.d);
  if (rc < 0) return {"", GnuTLSError("exporting the certificate", rc)};
  return {out.str(), {}};
}

Error NodeConfig::GenerateSelfSignedCertificate() {
  auto key_pem = MarshalPEMPrivateKey();
  if (!key_pem.ok()) return key_pem.err;
  auto cert_pem = MarshalPEMCertificate();
  if (!cert_pem.ok()) {
    sodium_memzero(key_pem.value.data(), key_pem.value.size());
    return cert_pem.err;
  }
  auto cert = std::make_shared<TLSCertificate>();
  cert->cert_pem = std::move(cert_pem.value);
  cert->key_pem = std::move(key_pem.value);
  cert->private_key = PrivateKey;
  // Check that the pair loads as a TLS credential, as the core will load it.
  gnutls_certificate_credentials_t cred = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return GnuTLSError("tls: allocating credentials", rc);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert->cert_pem.data()),
                   static_cast<unsigned>(cert->cert_pem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(cert->key_pem.data()),
                   static_cast<unsigned>(cert->key_pem.size())};
  rc = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_certificate_free_credentials(cred);
  if (rc < 0) return GnuTLSError("tls: failed to load the key pair", rc);
  Certificate = std::move(cert);
  return {};
}

}  // namespace wayfold::config
