#include "src/config/config.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/hex.h"

namespace wayfold::config {
namespace {

using platform::Json;

// A fixed identity: the key pair of the seed 01 01 ... 01.
KeyBytes FixedKey(std::uint8_t fill = 1) {
  unsigned char seed[32];
  std::memset(seed, fill, sizeof seed);
  unsigned char pk[32];
  KeyBytes sk(64);
  crypto_sign_seed_keypair(pk, sk.data(), seed);
  return sk;
}

std::string TempPath(const std::string& name) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/wayfold-config-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir + "/" + name;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

NodeConfig MustRead(const std::string& text) {
  NodeConfig cfg;
  std::istringstream in(text);
  const ReadResult r = cfg.ReadFrom(in);
  EXPECT_TRUE(r.err.ok()) << r.err.text() << "\n" << text;
  EXPECT_EQ(r.n, text.size());
  return cfg;
}

platform::Error ReadError(const std::string& text) {
  NodeConfig cfg;
  std::istringstream in(text);
  return cfg.ReadFrom(in).err;
}

// The common name, serial and validity of a certificate PEM.
struct CertFacts {
  std::string cn;
  std::string serial_hex;
  long long not_after = 0;
  unsigned key_usage = 0;
  bool self_signed_ok = false;
  bool is_ca = true;
};

CertFacts ReadCert(const std::string& pem) {
  CertFacts f;
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                   static_cast<unsigned>(pem.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM), 0);
  char buf[256];
  size_t n = sizeof buf;
  if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &n) == 0) {
    f.cn.assign(buf, n);
  }
  unsigned char serial[32];
  n = sizeof serial;
  if (gnutls_x509_crt_get_serial(crt, serial, &n) == 0) {
    f.serial_hex = platform::HexEncode(std::span<const std::uint8_t>(serial, n));
  }
  f.not_after = gnutls_x509_crt_get_expiration_time(crt);
  unsigned critical = 0;
  gnutls_x509_crt_get_key_usage(crt, &f.key_usage, &critical);
  unsigned verify = 1;
  f.self_signed_ok = gnutls_x509_crt_verify(crt, &crt, 1, 0, &verify) == 0 && verify == 0;
  f.is_ca = gnutls_x509_crt_get_ca_status(crt, &critical) > 0;
  gnutls_x509_crt_deinit(crt);
  return f;
}

std::string PubHex(const KeyBytes& k) {
  return platform::HexEncode(std::span<const std::uint8_t>(k.data() + 32, 32));
}

TEST(ConfigTest, GeneratedDefaults) {
  auto g = GenerateConfig();
  ASSERT_TRUE(g.ok()) << g.err.text();
  const NodeConfig& c = g.value;
  EXPECT_EQ(c.PrivateKey.size(), 64u);
  EXPECT_TRUE(c.PrivateKeyPath.empty());
  EXPECT_TRUE(c.Peers.empty());
  EXPECT_TRUE(c.InterfacePeers.empty());
  EXPECT_TRUE(c.Listen.empty());
  EXPECT_EQ(c.AdminListen, "tcp://localhost:9001");
  ASSERT_EQ(c.MulticastInterfaces.size(), 1u);
  EXPECT_EQ(c.MulticastInterfaces[0], (MulticastInterfaceConfig{".*", true, true, 0, 0, ""}));
  EXPECT_TRUE(c.AllowedPublicKeys.empty());
  EXPECT_EQ(c.IfName, "Velmora");
  EXPECT_EQ(c.IfMTU, 65535u);
  EXPECT_FALSE(c.NodeInfoPrivacy);
  EXPECT_TRUE(c.NodeInfo.is_null());
  EXPECT_FALSE(c.LogLookups);
  ASSERT_TRUE(c.Certificate);
  EXPECT_EQ(c.Certificate->private_key, c.PrivateKey);
  // Two generations give two identities.
  EXPECT_NE(GenerateConfig().value.PrivateKey, c.PrivateKey);

  const Json j = Json::parse(c.MarshalJSON());
  EXPECT_EQ(j["PrivateKey"].get<std::string>().size(), 128u);
  for (const char* absent : {"PrivateKeyPath", "Certificate", "LogLookups"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
}

TEST(ConfigTest, CertificateIsSelfSignedForTheKey) {
  NodeConfig c;
  c.PrivateKey = FixedKey();
  ASSERT_TRUE(c.GenerateSelfSignedCertificate().ok());
  const CertFacts f = ReadCert(c.Certificate->cert_pem);
  EXPECT_EQ(f.cn, PubHex(c.PrivateKey));
  EXPECT_EQ(f.serial_hex, "01");
  EXPECT_EQ(f.not_after, 253402300799);
  EXPECT_EQ(f.key_usage, unsigned{GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT});
  EXPECT_TRUE(f.self_signed_ok);
  EXPECT_FALSE(f.is_ca);
  EXPECT_EQ(c.Certificate->cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
}

TEST(ConfigTest, EmptyDocumentYieldsDefaults) {
  const NodeConfig c = MustRead("{}");
  auto g = GenerateConfig();
  Json want = g.value.ToJson(), got = c.ToJson();
  EXPECT_NE(got["PrivateKey"], want["PrivateKey"]);  // a new random identity each time
  want.erase("PrivateKey");
  got.erase("PrivateKey");
  EXPECT_EQ(got, want);
  ASSERT_TRUE(c.Certificate);
  EXPECT_EQ(ReadCert(c.Certificate->cert_pem).cn, PubHex(c.PrivateKey));
}

TEST(ConfigTest, DocumentOverridesDefaultsAndNewKeyGetsNewCertificate) {
  const std::string key = platform::HexEncode(FixedKey());
  const NodeConfig c = MustRead(
      "# my node\n"
      "PrivateKey: " +
      key +
      "\n"
      "peers: [\"tls://a.b:1\"]\n"  // keys match without regard to case
      "InterfacePeers: { eth0: [ \"tcp://[fe80::1]:2\" ] }\n"
      "MulticastInterfaces: [\n  {\n    Regex: eth.*\n    Beacon: false, Listen: true, Port: 9002\n"
      "    Priority: 300\n    Password: pw\n  }\n]\n"
      "IfName: none\n"
      "IfMTU: 1280\n"
      "NodeInfo: { b: 1, a: { c: 2.5 } }\n"
      "LogLookups: true\n"
      "Unknown: ignored\n");
  EXPECT_EQ(platform::HexEncode(c.PrivateKey), key);
  EXPECT_EQ(c.Peers, std::vector<std::string>{"tls://a.b:1"});
  EXPECT_EQ(c.InterfacePeers.at("eth0"), std::vector<std::string>{"tcp://[fe80::1]:2"});
  ASSERT_EQ(c.MulticastInterfaces.size(), 1u);
  EXPECT_EQ(c.MulticastInterfaces[0],
            (MulticastInterfaceConfig{"eth.*", false, true, 9002, 300, "pw"}));
  EXPECT_EQ(c.MulticastInterfaces[0].Priority & 0xff, 44u);
  EXPECT_EQ(c.IfName, "none");
  EXPECT_EQ(c.IfMTU, 1280u);
  EXPECT_TRUE(c.NodeInfo["b"].is_number_float());
  EXPECT_TRUE(c.LogLookups);
  EXPECT_EQ(c.AdminListen, "tcp://localhost:9001");
  EXPECT_EQ(ReadCert(c.Certificate->cert_pem).cn, PubHex(FixedKey()));
  // Maps are written sorted, whole numbers without a fraction.
  EXPECT_NE(c.MarshalJSON().find(R"("NodeInfo": {
    "a": {
      "c": 2.5
    },
    "b": 1
  },
  "LogLookups": true
})"),
            std::string::npos)
      << c.MarshalJSON();
}

TEST(ConfigTest, HjsonOutputForm) {
  NodeConfig c;
  c.PrivateKey = FixedKey();
  c.PrivateKeyPath = "/etc/node.pem";
  c.Peers = {"tls://a.b.c.d:1", "tcp://[::1]:2"};
  c.InterfacePeers = {{"eth1", {}}, {"eth0", {"tcp://x:3"}}};
  c.AdminListen = "";
  c.MulticastInterfaces = {{"en.*", true, false, 9, 300, "two words"}};
  c.AllowedPublicKeys = {};
  c.IfName = "true";
  c.IfMTU = 1280;
  c.NodeInfo = Json::parse(R"({"name": "n", "n": 2})");
  c.LogLookups = true;
  std::string want = "{\n";
  auto field = [&](const char* name, const std::string& value, bool blank) {
    for (const auto& line : FieldComment(name)) want += "  # " + line + "\n";
    want += std::string("  ") + name + ": " + value + "\n";
    if (blank) want += "\n";
  };
  field("PrivateKey", platform::HexEncode(c.PrivateKey), true);
  field("PrivateKeyPath", "/etc/node.pem", true);
  field("Peers", "[\n    tls://a.b.c.d:1\n    tcp://[::1]:2\n  ]", true);
  field("InterfacePeers", "{\n    eth0: [\n      tcp://x:3\n    ]\n    eth1: []\n  }", true);
  field("Listen", "[]", true);
  field("MulticastInterfaces",
        "[\n    {\n      Regex: en.*\n      Beacon: true\n      Listen: false\n      Port: 9\n"
        "      Priority: 300\n      Password: two words\n    }\n  ]",
        true);
  field("AllowedPublicKeys", "[]", true);
  field("IfName", "\"true\"", true);
  field("IfMTU", "1280", true);
  field("NodeInfoPrivacy", "false", true);
  field("NodeInfo", "{\n    n: 2\n    name: n\n  }", true);
  want += "  LogLookups: true\n}";
  EXPECT_EQ(c.MarshalHJSON(), want);
  EXPECT_EQ(FieldComment("LogLookups").size(), 0u);
  EXPECT_EQ(FieldComment("MulticastInterfaces")[4],
            "first configuration that they match gainst. Beacon configures whether");
}

TEST(ConfigTest, WrittenFormsReadBackUnchanged) {
  NodeConfig c = MustRead(R"({"Peers": ["tls://a:1", "socks://b:2/c:3"], "Listen": ["tls://[::]:0"],
      "AllowedPublicKeys": ["00ff"], "NodeInfo": {"x": [1, "y", null, true], "k e y": "v, w"},
      "InterfacePeers": {"wlan 0": ["tcp://h:4"]}, "IfName": "null", "AdminListen": "unix:///a b"})");
  for (const bool json : {false, true}) {
    const std::string text = json ? c.MarshalJSON() : c.MarshalHJSON();
    const NodeConfig back = MustRead(text);
    EXPECT_EQ(back.ToJson(), c.ToJson()) << text;
    EXPECT_EQ(back.PrivateKey, c.PrivateKey);
  }
  // JSON normalised to Hjson and back to JSON is the same text.
  const std::string json = c.MarshalJSON();
  EXPECT_EQ(MustRead(MustRead(json).MarshalHJSON()).MarshalJSON(), json);
}

TEST(ConfigTest, UTF16WithEitherByteOrderReadsLikeUTF8) {
  const std::string key = platform::HexEncode(FixedKey());
  const std::string text = "{\n  PrivateKey: " + key + "\n  IfName: \xc3\xa9t\xf0\x9f\x98\x80\n}";
  const NodeConfig utf8 = MustRead(text);
  // Encode as UTF-16 by hand (the text holds one two-byte and one four-byte sequence).
  std::u16string u16 = u"{\n  PrivateKey: ";
  for (char ch : key) u16 += static_cast<char16_t>(ch);
  u16 += u"\n  IfName: \u00e9t\U0001F600\n}";
  for (const bool little : {true, false}) {
    std::string bytes = little ? "\xff\xfe" : "\xfe\xff";
    for (char16_t u : u16) {
      const char lo = static_cast<char>(u & 0xff), hi = static_cast<char>(u >> 8);
      bytes += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    const NodeConfig c = MustRead(bytes);
    EXPECT_EQ(c.ToJson(), utf8.ToJson()) << little;
  }
  EXPECT_EQ(utf8.IfName, "\xc3\xa9t\xf0\x9f\x98\x80");
  EXPECT_EQ(ReadError("\xff\xfe{").text(), "utf16: odd number of bytes");
}

TEST(ConfigTest, PrivateKeyFromPEMFile) {
  NodeConfig owner;
  owner.PrivateKey = FixedKey(7);
  auto pem = owner.MarshalPEMPrivateKey();
  ASSERT_TRUE(pem.ok()) << pem.err.text();
  EXPECT_EQ(pem.value.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  const std::string path = TempPath("key.pem");
  WriteFile(path, pem.value);
  // Both set: the key from the file wins.
  const NodeConfig c = MustRead("PrivateKey: " + platform::HexEncode(FixedKey(1)) +
                                "\nPrivateKeyPath: " + path + "\n");
  EXPECT_EQ(c.PrivateKey, owner.PrivateKey);
  EXPECT_EQ(ReadCert(c.Certificate->cert_pem).cn, PubHex(owner.PrivateKey));
  // Normalising leaves the key out when it comes from a file.
  NodeConfig n = c;
  n.PrivateKey.clear();
  EXPECT_FALSE(Json::parse(n.MarshalJSON()).contains("PrivateKey"));
}

TEST(ConfigTest, PEMErrors) {
  NodeConfig c;
  c.PrivateKey = FixedKey();
  ASSERT_TRUE(c.GenerateSelfSignedCertificate().ok());
  // An ECDSA key in PKCS#8 form.
  gnutls_x509_privkey_t ec;
  gnutls_x509_privkey_init(&ec);
  ASSERT_EQ(gnutls_x509_privkey_generate(ec, GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            0);
  gnutls_datum_t ecpem{};
  ASSERT_EQ(gnutls_x509_privkey_export2_pkcs8(ec, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                              &ecpem),
            0);
  const std::string ec_text(reinterpret_cast<char*>(ecpem.data), ecpem.size);
  gnutls_free(ecpem.data);
  gnutls_x509_privkey_deinit(ec);

  struct Case {
    std::string pem;
    std::string error;
  } cases[] = {
      {"", "failed to parse PEM file"},
      {"not a pem at all", "failed to parse PEM file"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n", "failed to parse PEM file"},
      {"-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n",
       "failed to parse PEM file"},
      {c.Certificate->cert_pem, "unexpected PEM type \"CERTIFICATE\""},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "failed to unmarshal PKCS8 key: "},
      {ec_text, "private key must be ed25519 key"},
  };
  for (const auto& k : cases) {
    NodeConfig t;
    const auto err = t.UnmarshalPEMPrivateKey(k.pem);
    EXPECT_EQ(err.text().substr(0, k.error.size()), k.error) << k.pem;
    EXPECT_FALSE(err.ok());
  }
  // Through a document naming the file.
  const std::string cert_path = TempPath("cert.pem");
  WriteFile(cert_path, c.Certificate->cert_pem);
  EXPECT_EQ(ReadError("PrivateKeyPath: " + cert_path + "\n").text(),
            "unexpected PEM type \"CERTIFICATE\"");
  EXPECT_EQ(ReadError("PrivateKeyPath: /nonexistent/k.pem\n").text(),
            "open /nonexistent/k.pem: No such file or directory");
  EXPECT_EQ(ReadError("PrivateKeyPath: /tmp\n").text(), "read /tmp: Is a directory");
  EXPECT_EQ(ReadError("PrivateKeyPath: /dev/zero\n").text(),
            "read /dev/zero: file is larger than 1048576 bytes");
}

TEST(ConfigTest, BadDocuments) {
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"PrivateKey: 12zz\n", "config: PrivateKey: invalid byte: U+007A 'z'"},
      {"PrivateKey: abc\n", "config: PrivateKey: odd length hex string"},
      {"PrivateKey: abcd\n",
       "config: PrivateKey must be 64 bytes (128 hex digits), but it is 2 bytes"},
      {"PrivateKey: \"\"\n",
       "config: PrivateKey must be 64 bytes (128 hex digits), but it is 0 bytes"},
      {"PrivateKey: 1234\n", "config: PrivateKey: expected a string of hex digits, found a number"},
      {"[1]", "config: document: expected an object, found a list"},
      {"Peers: x\n", "config: Peers: expected a list of strings, found a string"},
      {"Peers: [1]\n", "config: Peers[0]: expected a string, found a number"},
      {"MulticastInterfaces: [{Port: 70000}]\n",
       "config: MulticastInterfaces[0].Port: 70000 is larger than 65535"},
      {"IfMTU: -1\n", "config: IfMTU: -1 is negative"},
      {"IfMTU: 1.5\n", "config: IfMTU: 1.5 is not an unsigned integer"},
      {"NodeInfo: [1]\n", "config: NodeInfo: expected an object or null, found a list"},
      {"InterfacePeers: {eth0: x\n}\n",
       "config: InterfacePeers.eth0: expected a list of strings, found a string"},
      {"InterfacePeers: {eth0: x}\n",
       "hjson: line 1, column 17: '{' is never closed (missing '}')"},
      {"{\n", "hjson: line 1, column 1: '{' is never closed (missing '}')"},
      {"{\"a\": }",
       "hjson: line 1, column 7: found '}' where a value was expected (quote the string?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.doc).text(), c.error) << c.doc;
}

TEST(ConfigTest, LargeMapsAreWrittenSorted) {
  std::string doc = "NodeInfo: {\n";
  for (int i = 99999; i >= 0; --i)
    doc += "  k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  doc += "}\n";
  const NodeConfig c = MustRead(doc);
  Json j;  // our reader: the library's own parser inserts into ordered objects linearly
  ASSERT_TRUE(platform::ParseHjson(c.MarshalJSON(), &j).ok());
  ASSERT_EQ(j["NodeInfo"].size(), 100000u);
  EXPECT_EQ(j["NodeInfo"].begin().key(), "k0");
  EXPECT_EQ(j["NodeInfo"].begin().value(), 0);
  EXPECT_EQ(MustRead(c.MarshalHJSON()).ToJson(), c.ToJson());
}

TEST(ConfigTest, NullEmptiesListsAndKeepsScalars) {
  const NodeConfig c = MustRead(
      "{\"Peers\": null, \"MulticastInterfaces\": null, \"IfName\": null, \"NodeInfo\": null}");
  EXPECT_TRUE(c.Peers.empty());
  EXPECT_TRUE(c.MulticastInterfaces.empty());
  EXPECT_EQ(c.IfName, "Velmora");
  EXPECT_TRUE(c.NodeInfo.is_null());
}

}  // namespace
}  // namespace wayfold::config
