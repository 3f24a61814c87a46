// TLS links: GnuTLS sessions over any platform::Conn, with the node certificate on both sides.
//
// The node TLS settings (tlsConfig) hold the node's self-signed certificate as the only one. Both
// sides present it (a server never asks the client for one, a client offers it when asked); neither
// side checks the other's certificate, because the link handshake proves the peer's key. Only
// TLS 1.3 is spoken; no ALPN is configured.
//
// The Conns made here follow platform::Conn: one thread may Read while another Writes; Close and
// the deadline setters may be called from any thread and wake blocked calls. Deadlines apply to the
// TLS handshake too (it counts against the deadline of the Read or Write that runs it). Close closes
// the underlying Conn. CloseWrite sends close_notify (the peer reads end of stream) and then shuts
// the underlying Conn's writing side where it can. A peer that sends something that is not TLS gets
// an error on the call that read it, and the Conn is then unusable.
#pragma once

#include <memory>
#include <string>

#include "src/config/config.h"
#include "platform/conn.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/listener.h"

namespace wayfold::core {

// The node TLS settings: GnuTLS credentials with the node certificate. Immutable once made and
// shared by every TLS and QUIC link; safe to use from any thread.
struct tlsConfig;

// Builds the node TLS settings from the node certificate (certificate and key in PEM).
platform::Result<std::shared_ptr<const tlsConfig>> NewTLSConfig(const config::TLSCertificate& cert);

// TLS client over any Conn. With `handshakeCtx` set, the handshake runs now and gives up when the
// context is cancelled (the link's attempt context); without it, on the first Read or Write.
// An empty `sni` sends no server name. On failure `c` is closed.
platform::Result<std::unique_ptr<platform::Conn>> TLSClient(
    std::unique_ptr<platform::Conn> c, std::shared_ptr<const tlsConfig> cfg,
    const std::string& sni, const platform::Context* handshakeCtx);

// TLS server over any Conn; the handshake runs on the first Read or Write.
std::unique_ptr<platform::Conn> TLSServer(std::unique_ptr<platform::Conn> c,
                                          std::shared_ptr<const tlsConfig> cfg);

// Wraps a listener so that each accepted Conn is a TLSServer. Close and Addr are the wrapped
// listener's; Accept does not handshake (so a slow client holds up no other).
std::unique_ptr<platform::Listener> TLSListener(std::unique_ptr<platform::Listener> l,
                                                std::shared_ptr<const tlsConfig> cfg);

// The server name a TLS server Conn made here received from its client ("" when none, when the
// handshake has not run yet, or when `c` is no TLS server Conn). For tests and logs.
std::string TLSServerName(const platform::Conn& c);

// Errors (compared by identity; GnuTLS's own text follows as the cause's words).
const platform::Error& ErrTLSConfig();     // "tls: bad node certificate"
const platform::Error& ErrTLSHandshake();  // "tls: handshake failed"
const platform::Error& ErrTLSRecord();     // "tls: bad record"

}  // namespace wayfold::core
