// TLS 1.3 for QUIC with GnuTLS: the endpoint's credentials and priorities,
// and each connection's session, server and client alike. tls_gnutls.cpp is
// the only source that calls GnuTLS; state.hpp only holds its handles.
#pragma once

#include <cstdint>
#include <string>

#include <gnutls/gnutls.h>

#include "corvel/core/error.hpp"
#include "corvel/core/transport/identity.hpp"

namespace corvel::core::transport::detail {

struct ConnectionState;
struct EndpointState;

// Allocates the endpoint's credentials and priorities. A server presents
// `identity` (required for a server, ignored by a client, which presents no
// certificate).
Result<void> configure_endpoint_tls(EndpointState& ep, const HostIdentity* identity);

// Frees what `configure_endpoint_tls` allocated.
void release_endpoint_tls(EndpointState& ep);

// Creates the connection's TLS session from its endpoint's credentials and
// hands it to the connection's ngtcp2_conn. A server demands ALPN "corvel/1";
// a client offers `c.alpn` and accepts the server when its certificate's
// SHA-256 equals `c.pin`.
Result<void> configure_tls_session(ConnectionState& c);

// Ends the connection's TLS session, if it has one.
void release_tls_session(ConnectionState& c);

// Whether the session negotiated ALPN "corvel/1".
bool selected_corvel_alpn(gnutls_session_t session);

// A TLS alert as text, for handshake errors.
std::string alert_text(std::uint8_t alert);

}  // namespace corvel::core::transport::detail
