#include "corvel/core/crypto.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gnutls/crypto.h>

#include "corvel/core/error.hpp"

namespace corvel::core::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxRequest = 256;  // getentropy's limit per call
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kMaxRequest);
    if (getentropy(out.data(), n) != 0) {
      fatal(Error::system(errno).context("OS random generator unavailable"));
    }
    out = out.subspan(n);
  }
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  // gnutls_hash_fast fails only for an unknown algorithm, and SHA-256 is built in.
  const int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest.data());
  if (rc != 0) fatal(Error("SHA-256 failed with status " + std::to_string(rc)));
  return digest;
}

}  // namespace corvel::core::crypto
