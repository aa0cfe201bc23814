// TLS with GnuTLS through ngtcp2's crypto helper. Server and client sessions
// differ only in the flags they start with, how ALPN is settled and how the
// peer is checked; everything else is one set-up.
#include <cstring>
#include <span>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "corvel/core/crypto.hpp"
#include "corvel/core/hex.hpp"
#include "transport/quic/state.hpp"
#include "transport/quic/tls.hpp"

namespace corvel::core::transport::detail {

namespace {

// Starts from NORMAL, then removes all versions, ciphers and groups and adds back the listed ones,
// so only TLS 1.3 can be negotiated, as QUIC requires. Compatibility mode is off because QUIC
// forbids its middlebox workarounds.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-"
    "SECP521R1";

Error tls_error(const char* step, int rv) { return Error(fmt::format("{}: {}", step, gnutls_strerror(rv))); }

// Refuses, at the end of the ClientHello, any client that did not select
// "corvel/1": GnuTLS alone lets a ClientHello without ALPN through.
int alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // Runs after GnuTLS has processed the ClientHello, so the selection is already made. A non-zero
  // result aborts the handshake.
  return selected_corvel_alpn(session) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// Accepts the server's certificate when its SHA-256 equals the pin; no chain
// or name check (GnuTLS still verifies the handshake signature with its key).
int verify_pin(gnutls_session_t session) {
  // The session pointer is the conn_ref set in configure_tls_session, not the ConnectionState
  // itself; its user_data must point to the connection before the handshake runs.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnectionState*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    // The flag records that the pin check caused the failure, which the returned GnuTLS code alone
    // doesn't tell. A missing certificate counts as a mismatch too.
    c->pin_mismatch = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Only the first certificate, the server's own, is hashed; further ones in the chain are
  // ignored.
  auto digest = crypto::sha256(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  // Compares text, so the pin must have the same letter case as the encoder's output. A digest is
  // 64 hex digits, so an empty pin matches no certificate.
  if (hex::encode(digest) != c->pin) {
    c->pin_mismatch = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Borrows the bytes without copying, so they must outlive the datum. The const_cast is there
// because gnutls_datum_t has no const form.
gnutls_datum_t datum(std::string_view bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
          static_cast<unsigned>(bytes.size())};
}

}  // namespace

Result<void> configure_endpoint_tls(EndpointState& ep, const HostIdentity* identity) {
  int rv = gnutls_certificate_allocate_credentials(&ep.credentials);
  // A failure here or below leaves what was allocated in ep, where release_endpoint_tls finds it.
  if (rv != 0) return fail(tls_error("allocating TLS credentials", rv));
  if (ep.server) {
    gnutls_datum_t cert{const_cast<unsigned char*>(identity->certificate.data()),
                        static_cast<unsigned>(identity->certificate.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(identity->private_key.data()),
                       static_cast<unsigned>(identity->private_key.size())};
    rv = gnutls_certificate_set_x509_key_mem2(ep.credentials, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                              GNUTLS_PKCS_PLAIN);
    // Only negative values are errors: depending on the credentials' flags, GnuTLS may return a
    // certificate index on success.
    if (rv < 0) return fail(Error(gnutls_strerror(rv)).context("loading the host identity"));
  }
  rv = gnutls_priority_init(&ep.priority, kPriority, nullptr);
  if (rv != 0) return fail(tls_error("setting TLS priorities", rv));
  return {};
}

void random_fill(std::uint8_t* out, std::size_t len) {
  // There is no error result to return, so a GnuTLS failure falls back to the crypto module's
  // generator.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, len) != 0) crypto::random_bytes(std::span(out, len));
}

void release_endpoint_tls(EndpointState& ep) {
  if (ep.priority != nullptr) gnutls_priority_deinit(ep.priority);
  if (ep.credentials != nullptr) gnutls_certificate_free_credentials(ep.credentials);
  // Nulling both handles makes a second call do nothing.
  ep.priority = nullptr;
  ep.credentials = nullptr;
}

Result<void> configure_tls_session(ConnectionState& c) {
  // QUIC has no EndOfEarlyData message, so both sides turn it off. The server also stops GnuTLS
  // from sending session tickets on its own.
  const unsigned flags = c.server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA
                                  : GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA;
  // From here c.tls is owned by the connection, and the error returns below leave it for
  // release_tls_session.
  int rv = gnutls_init(&c.tls, flags);
  if (rv != 0) return fail(tls_error("creating the TLS session", rv));
  if ((rv = gnutls_priority_set(c.tls, c.ep->priority)) != 0)
    return fail(tls_error("setting TLS priorities", rv));
  if ((rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, c.ep->credentials)) != 0) {
    return fail(tls_error("setting TLS credentials", rv));
  }
  if (c.server) {
    gnutls_datum_t proto = datum(kAlpn);
    // The mandatory flag fails a client whose ALPN offer has no match; alpn_hook covers the client
    // that sends no ALPN at all.
    if ((rv = gnutls_alpn_set_protocols(c.tls, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0) {
      return fail(tls_error("setting ALPN", rv));
    }
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
    if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0) {
      return fail(Error("configuring the TLS session"));
    }
  } else {
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : c.alpn) protos.push_back(datum(a));
    // GnuTLS copies the names into the session, so the local vector may go afterwards. With no
    // names, the extension is left out.
    if (!protos.empty() && (rv = gnutls_alpn_set_protocols(c.tls, protos.data(),
                                                           static_cast<unsigned>(protos.size()), 0)) != 0) {
      return fail(tls_error("setting ALPN", rv));
    }
    // Replaces GnuTLS's usual certificate check for this session with the pin comparison.
    gnutls_session_set_verify_function(c.tls, verify_pin);
    if (ngtcp2_crypto_gnutls_configure_client_session(c.tls) != 0) {
      return fail(Error("configuring the TLS session"));
    }
  }
  // Both verify_pin and ngtcp2's crypto callbacks read this pointer, so it must be set before the
  // handshake starts and c must stay at its address while the session lives.
  gnutls_session_set_ptr(c.tls, &c.conn_ref);
  // c.conn must already exist: callers create the ngtcp2 connection first.
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

void release_tls_session(ConnectionState& c) {
  if (c.tls != nullptr) gnutls_deinit(c.tls);
  c.tls = nullptr;
}

bool selected_corvel_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  // The size is compared first because the protocol isn't null-terminated and a prefix must not
  // match: "corvel/10" has 9 bytes against 8.
  return gnutls_alpn_get_selected_protocol(session, &proto) == 0 && proto.size == kAlpn.size() &&
         std::memcmp(proto.data, kAlpn.data(), kAlpn.size()) == 0;
}

std::string alert_text(std::uint8_t alert) {
  // Takes the bare TLS alert number. QUIC carries an alert as 0x100 plus that number, so error
  // 0x178 stands for alert 120.
  switch (alert) {
    case 40:
      return "handshake failure (TLS alert 40)";
    case 42:
      return "bad certificate (TLS alert 42)";
    case 46:
      return "certificate unknown (TLS alert 46)";
    case 48:
      return "unknown certificate authority (TLS alert 48)";
    case 51:
      return "decrypt error (TLS alert 51)";
    case 70:
      return "protocol version (TLS alert 70)";
    case 80:
      return "internal error (TLS alert 80)";
    case 109:
      return "missing extension (TLS alert 109)";
    case 120:
      return "no application protocol (TLS alert 120)";
    default:
      // Unlisted alerts keep their number: 50 gives "TLS alert 50".
      return fmt::format("TLS alert {}", alert);
  }
}

}  // namespace corvel::core::transport::detail
