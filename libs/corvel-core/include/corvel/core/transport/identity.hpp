// The host's self-signed TLS identity, pinned by devices through its fingerprint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvel/core/error.hpp"

namespace corvel::core {

// The DNS name that every host certificate carries as its only subject
// alternative name. Devices pin the fingerprint, never the name.
inline constexpr const char* kHostCertificateName = "corvel-host.local";

struct HostIdentity {
  std::vector<std::uint8_t> certificate;  // X.509, DER
  std::vector<std::uint8_t> private_key;  // PKCS#8, DER, unencrypted

  // A fresh ECDSA P-256 key and a self-signed certificate for it, valid from a
  // day ago with no expiry (the identity is kept for the installation's life).
  static Result<HostIdentity> generate();

  // SHA-256 of the certificate's DER bytes as 64 lower-case hex digits.
  std::string fingerprint() const;

  bool operator==(const HostIdentity&) const = default;
};

}  // namespace corvel::core
