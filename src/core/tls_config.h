// The node TLS settings as GnuTLS objects; shared by the TLS and QUIC transports only.
#pragma once

#include <gnutls/gnutls.h>

namespace wayfold::core {

// Made once by NewTLSConfig and never changed afterwards, so sessions on any thread may use it.
struct tlsConfig {
  gnutls_certificate_credentials_t cred = nullptr;  // the node certificate and key
  gnutls_priority_t prio = nullptr;                 // TLS 1.3 over a byte stream
  gnutls_priority_t quicPrio = nullptr;             // TLS 1.3 inside QUIC (no compatibility mode)
  tlsConfig() = default;
  tlsConfig(const tlsConfig&) = delete;
  tlsConfig& operator=(const tlsConfig&) = delete;
  ~tlsConfig();
};

}  // namespace wayfold::core
