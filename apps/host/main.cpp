// corvel-host: the host without a desktop session.
#include <cstdio>

#include "corvel/core/log.hpp"
#include "corvel/core/transport/identity.hpp"
#include "corvel/host/network.hpp"

int main() {
  corvel::core::log::init();
  auto log = corvel::core::log::get("host");
  auto identity = corvel::core::HostIdentity::generate();
  if (!identity) {
    log->error("{}", identity.error());
    return 1;
  }
  log->info("fingerprint {}", identity->fingerprint());
  for (const auto& a : corvel::host::reachable_addresses()) log->info("reachable at {}", a);
  return 0;
}
