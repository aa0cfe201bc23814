/*
 * Generates host identities and checks them with GnuTLS itself. inspect() parses the DER
 * certificate and the PKCS #8 key and collects plain facts, which the tests then compare, so the
 * GnuTLS handles stay inside that one function. The remaining checks show that two identities
 * share their name but neither key nor certificate, and that the fingerprint follows the
 * certificate bytes alone.
 */
#include "corvel/core/transport/identity.hpp"

#include <string>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

namespace corvel::core {
namespace {

// What a parsed certificate says about itself.
struct CertFacts {
  std::string dns_name;
  int san_count = 0;
  bool self_signed = false;
  bool key_matches = false;
  int pk_algorithm = 0;
  unsigned curve_bits = 0;
  std::time_t expires = 0;
};

CertFacts inspect(const HostIdentity& id) {
  CertFacts facts;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_t key;
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  // The datum only borrows the identity's bytes. Its pointer type is not const, hence the cast,
  // though the import just reads them.
  gnutls_datum_t cert_der{const_cast<unsigned char*>(id.certificate.data()),
                          static_cast<unsigned>(id.certificate.size())};
  gnutls_datum_t key_der{const_cast<unsigned char*>(id.private_key.data()),
                         static_cast<unsigned>(id.private_key.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt, &cert_der, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_privkey_import_pkcs8(key, &key_der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN),
            0);
  for (unsigned i = 0;; ++i) {
    char name[256];
    // Reset on each pass, because the call overwrites it with the length of the name found.
    size_t size = sizeof name;
    int type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &size, nullptr);
    // A negative result normally means the index is past the last name; a name too long for the
    // buffer would end the count as well.
    if (type < 0) break;
    ++facts.san_count;
    if (type == GNUTLS_SAN_DNSNAME) facts.dns_name.assign(name, size);
  }
  unsigned verify = 0;
  gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_ALLOW_X509_V1_CA_CRT, &verify);
  // Matching issuer and subject alone would not prove it, so the certificate is also verified with
  // itself as the only CA, which checks the signature against its own key.
  facts.self_signed = gnutls_x509_crt_check_issuer(crt, crt) == 1 && verify == 0;
  unsigned char a[64], b[64];
  size_t as = sizeof a, bs = sizeof b;
  gnutls_x509_crt_get_key_id(crt, 0, a, &as);
  gnutls_x509_privkey_get_key_id(key, 0, b, &bs);
  // Both IDs are hashes of the public key, one taken from the certificate and one derived from the
  // private key; equal IDs mean that the two belong together.
  facts.key_matches = as == bs && std::equal(a, a + as, b);
  facts.pk_algorithm = gnutls_x509_crt_get_pk_algorithm(crt, &facts.curve_bits);
  facts.expires = gnutls_x509_crt_get_expiration_time(crt);
  gnutls_x509_privkey_deinit(key);
  gnutls_x509_crt_deinit(crt);
  return facts;
}

TEST(HostIdentity, GeneratesSelfSignedP256CertificateWithOneLocalName) {
  auto id = HostIdentity::generate();
  ASSERT_TRUE(id) << id.error().display();
  const CertFacts facts = inspect(*id);
  EXPECT_EQ(facts.san_count, 1);
  EXPECT_EQ(facts.dns_name, kHostCertificateName);
  EXPECT_TRUE(facts.dns_name.ends_with(".local"));
  EXPECT_TRUE(facts.self_signed);
  EXPECT_TRUE(facts.key_matches);
  EXPECT_EQ(facts.pk_algorithm, GNUTLS_PK_ECDSA);
  EXPECT_EQ(facts.curve_bits, 256u);
  EXPECT_EQ(facts.expires, std::time_t{253402300799}) << "99991231235959Z: no expiry";
}

TEST(HostIdentity, TwoGenerationsDiffer) {
  auto a = HostIdentity::generate();
  auto b = HostIdentity::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->certificate, b->certificate);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_NE(a->fingerprint(), b->fingerprint());
  // The name is the same for every identity made here, so it cannot tell two hosts apart; the
  // fingerprint can.
  EXPECT_EQ(inspect(*a).dns_name, inspect(*b).dns_name);
}

TEST(HostIdentity, FingerprintIsStableLowerHexOfCertificate) {
  auto id = HostIdentity::generate();
  ASSERT_TRUE(id);
  const std::string f = id->fingerprint();
  // 64 hex digits stand for a 32-byte digest.
  EXPECT_EQ(f.size(), 64u);
  EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(f, id->fingerprint());
  HostIdentity copy = *id;
  copy.private_key.push_back(0);
  EXPECT_EQ(copy.fingerprint(), f) << "depends on the certificate only";
  // Flipping a single bit in the last byte has to be enough to change the fingerprint.
  copy.certificate.back() ^= 1;
  EXPECT_NE(copy.fingerprint(), f);
}

}  // namespace
}  // namespace corvel::core
