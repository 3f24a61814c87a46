// NodeConfig: the node's configuration record and its document forms.
//
// The record is read from one Hjson or JSON document (ReadFrom), generated fresh with a new key
// (GenerateConfig), and written back as commented Hjson or as JSON (MarshalHJSON, MarshalJSON). The
// node's identity is its 64-byte Ed25519 private key (seed followed by public key); it is either
// in the document as 128 hex digits or loaded from a PKCS#8 PEM file named by PrivateKeyPath. After
// every decode the record is post-processed: the key file is loaded, the key length is checked, and
// a self-signed TLS certificate matching the key is made (kept when it already matches).
//
// A NodeConfig is a plain value; it is not thread-safe. Its private key is wiped when it is
// destroyed; callers must never log it. All errors are returned as values with fixed texts.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/hjson.h"
#include "src/address/address.h"

namespace wayfold::config {

// A byte string whose document form is lower-case hex text.
using KeyBytes = std::vector<std::uint8_t>;

struct MulticastInterfaceConfig {
  std::string Regex;
  bool Beacon = false;
  bool Listen = false;
  std::uint16_t Port = 0;
  std::uint64_t Priority = 0;  // multicast discovery keeps only the low 8 bits
  std::string Password;
  bool operator==(const MulticastInterfaceConfig&) const = default;
};

// The node's TLS certificate with its private key, made in memory and never stored. Both PEM
// texts are ready for GnuTLS (gnutls_certificate_set_x509_key_mem2); `private_key` is the
// 64-byte key the certificate was made from. The key material is wiped on destruction.
struct TLSCertificate {
  std::string cert_pem;
  std::string key_pem;
  KeyBytes private_key;
  bool ed25519 = true;
  ~TLSCertificate();
};

// The values a platform supplies to a generated configuration.
struct platformDefaultParameters {
  std::string DefaultAdminListen;
  std::vector<MulticastInterfaceConfig> DefaultMulticastInterfaces;
  std::uint64_t DefaultIfMTU = 0;
  std::string DefaultIfName;
};
platformDefaultParameters GetDefaults();

// The byte count of the raw input and the error of reading, decoding or post-processing.
struct ReadResult {
  std::size_t n = 0;
  platform::Error err;
};

struct NodeConfig {
  KeyBytes PrivateKey;
  std::string PrivateKeyPath;
  std::shared_ptr<const TLSCertificate> Certificate;
  std::vector<std::string> Peers;
  std::map<std::string, std::vector<std::string>> InterfacePeers;
  std::vector<std::string> Listen;
  std::string AdminListen;
  std::vector<MulticastInterfaceConfig> MulticastInterfaces;
  std::vector<std::string> AllowedPublicKeys;
  std::string IfName;
  std::uint64_t IfMTU = 0;
  bool NodeInfoPrivacy = false;
  platform::Json NodeInfo;  // null when absent; numbers are doubles
  bool LogLookups = false;

  NodeConfig() = default;
  NodeConfig(const NodeConfig&) = default;
  NodeConfig(NodeConfig&&) = default;
  NodeConfig& operator=(const NodeConfig&) = default;
  NodeConfig& operator=(NodeConfig&&) = default;
  ~NodeConfig();

  // Replaces PrivateKey with a new key from the system's secure random source.
  platform::Error NewPrivateKey();
  // Reads `in` to its end and replaces the whole record with a generated default configuration
  // overlaid with the document read (UTF-16 with either byte-order mark, or UTF-8).
  ReadResult ReadFrom(std::istream& in);
  // Decodes an Hjson or JSON document over the current values, then post-processes.
  platform::Error UnmarshalHJSON(std::string_view text);
  // Sets Certificate from PrivateKey; on error Certificate is unchanged.
  platform::Error GenerateSelfSignedCertificate();
  platform::Result<std::string> MarshalPEMCertificate() const;
  platform::Result<std::string> MarshalPEMPrivateKey() const;
  // Sets PrivateKey from the first PEM block of `pem`, which must hold a PKCS#8 Ed25519 key.
  platform::Error UnmarshalPEMPrivateKey(std::string_view pem);

  // The document forms, without a final line feed, keys in field order, empty optional fields left
  // out (PrivateKey, PrivateKeyPath and AdminListen when empty, LogLookups when false).
  std::string MarshalHJSON() const;
  std::string MarshalJSON() const;
  // The value tree both forms are written from (maps sorted, integral numbers as integers).
  platform::Json ToJson() const;

  // Bytes 32-63 of the private key. REQUIRES: PrivateKey holds 64 bytes (true after any
  // successful read or generation).
  address::PublicKeyBytes PublicKey() const;

 private:
  friend platform::Result<NodeConfig> GenerateConfig();
  // Loads the key file, checks the key length and makes a matching certificate.
  platform::Error PostProcess();
};

platform::Result<NodeConfig> GenerateConfig();

// A new configuration with a random key, the platform defaults and a matching certificate.
platform::Result<NodeConfig> GenerateConfig();

// Largest key file and configuration file read; anything longer (such as a device that never
// ends) is refused rather than read forever.
inline constexpr std::size_t kMaxKeyFileSize = 1 << 20;
inline constexpr std::size_t kMaxConfigFileSize = 64 << 20;

// The whole content of the file at `path`, at most `max_size` bytes. Errors read
// "open <path>: <reason>", "read <path>: <reason>" or "read <path>: file is larger than N bytes".
platform::Result<std::string> ReadFileContents(const std::string& path, std::size_t max_size);

// The comment lines written above each field in Hjson output (none for LogLookups).
const std::vector<std::string>& FieldComment(std::string_view field);

}  // namespace wayfold::config
