/*
 * Generates a P-256 key and a self-signed server certificate for it, and returns both as DER
 * bytes. The order matters: the key exists before the certificate refers to it, and the fields are
 * set before the signature that covers them. A negative GnuTLS status ends the work with an error
 * that names the step, and the owning pointers free the handles on that path too. The fingerprint
 * is computed on demand from the stored certificate bytes.
 */
#include "corvel/core/transport/identity.hpp"

#include <cstring>
#include <ctime>
#include <memory>
#include <type_traits>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "corvel/core/crypto.hpp"
#include "corvel/core/hex.hpp"

namespace corvel::core {
namespace {

Error gnutls_error(const std::string& step, int rc) {
  return Error(step + " failed with status " + std::to_string(rc), Error(gnutls_strerror(rc)));
}

// GnuTLS handles are typedefs of pointers, so the aliases below strip the pointer to let
// unique_ptr own them.
struct CertDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
using CertPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertDeleter>;
using KeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;

// Copies a buffer that GnuTLS allocated and frees it with the library's own function. Clearing the
// pointer lets the caller reuse the same datum for the next export.
std::vector<std::uint8_t> take(gnutls_datum_t& datum) {
  std::vector<std::uint8_t> out(datum.data, datum.data + datum.size);
  gnutls_free(datum.data);
  datum.data = nullptr;
  return out;
}

}  // namespace

Result<HostIdentity> HostIdentity::generate() {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return fail(gnutls_error("creating key", rc));
  KeyPtr key(raw_key);
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return fail(gnutls_error("generating ECDSA P-256 key", rc));
  }

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return fail(gnutls_error("creating certificate", rc));
  CertPtr crt(raw_crt);

  std::uint8_t serial[16];
  crypto::random_bytes(serial);
  // The top bit of a DER integer's first byte is its sign, so 0xC3 becomes 0x43 and 127 random
  // bits remain.
  serial[0] &= 0x7f;  // a positive serial number
  static constexpr char kCommonName[] = "Corvel Host";
  // Activation is set a day before this moment, so a peer whose clock runs some hours behind still
  // finds the certificate active.
  const std::time_t now = std::time(nullptr);

  struct Step {
    const char* what;
    int rc;
  };
  // The calls run in the order written while the array is being filled, and their results are
  // checked afterwards. A failing step therefore doesn't stop the later ones, and the first
  // failure in the list is the one reported.
  const Step steps[] = {
      {"setting certificate version", gnutls_x509_crt_set_version(crt.get(), 3)},
      {"setting serial number", gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial)},
      {"setting activation time", gnutls_x509_crt_set_activation_time(crt.get(), now - 24 * 60 * 60)},
      // (time_t)-1 encodes 99991231235959Z, "no well-defined expiration date".
      {"setting expiration time",
       gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<std::time_t>(-1))},
      {"setting common name", gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0,
                                                            kCommonName, sizeof kCommonName - 1)},
      {"setting subject alternative name",
       gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, kHostCertificateName,
                                            static_cast<unsigned>(std::strlen(kHostCertificateName)),
                                            GNUTLS_FSAN_SET)},
      {"setting key", gnutls_x509_crt_set_key(crt.get(), key.get())},
      {"setting basic constraints", gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1)},
      {"setting key usage", gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE)},
      {"setting key purpose", gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0)},
  };
  for (const Step& step : steps) {
    if (step.rc < 0) return fail(gnutls_error(step.what, step.rc));
  }
  std::uint8_t key_id[64];
  // Holds the buffer's capacity on entry and the length written on return, which is 20 for SHA-1.
  std::size_t key_id_size = sizeof key_id;
  if (int rc = gnutls_x509_privkey_get_key_id(key.get(), GNUTLS_KEYID_USE_SHA1, key_id, &key_id_size);
      rc < 0) {
    return fail(gnutls_error("computing key id", rc));
  }
  if (int rc = gnutls_x509_crt_set_subject_key_id(crt.get(), key_id, key_id_size); rc < 0) {
    return fail(gnutls_error("setting subject key id", rc));
  }
  // Passing the certificate as its own issuer makes it self-signed. A field changed after this
  // call would no longer match the signature.
  if (int rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0); rc < 0) {
    return fail(gnutls_error("signing certificate", rc));
  }

  HostIdentity identity;
  gnutls_datum_t der{};
  if (int rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der); rc < 0) {
    return fail(gnutls_error("exporting certificate", rc));
  }
  identity.certificate = take(der);
  // With no password and the plain flag the PKCS #8 output is unencrypted, so these bytes are the
  // secret key itself.
  if (int rc =
          gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &der);
      rc < 0) {
    return fail(gnutls_error("exporting private key", rc));
  }
  identity.private_key = take(der);
  return identity;
}

// The hash covers the whole certificate and not just its public key, so a new certificate has a
// new fingerprint even for the same key.
std::string HostIdentity::fingerprint() const { return hex::encode(crypto::sha256(certificate)); }

}  // namespace corvel::core
