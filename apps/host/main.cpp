// corvel-host: the host without a desktop session. For now it opens the
// store in the per-user data directory (or --data-dir), loads or creates the
// host identity, and prints the pairing link that a device would scan.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvel/core/log.hpp"
#include "corvel/core/pairing.hpp"
#include "corvel/host/display_helper.hpp"
#include "corvel/host/network.hpp"
#include "corvel/host/store.hpp"

namespace {

constexpr const char* kAppId = "app.corvel.host";
constexpr std::uint16_t kDefaultPort = 47820;

// $XDG_DATA_HOME/<id>, else ~/.local/share/<id>.
std::filesystem::path default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / kAppId;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local/share" / kAppId;
}

void usage() {
  std::fprintf(stderr,
               "usage: corvel-host [--data-dir DIR] [--name NAME] [--advertise ADDR]...\n"
               "Prints this host's fingerprint and a pairing link.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Started as the display helper of a fitted screen: serve that and exit.
  corvel::host::run_helper_if_requested(argc, argv);
  corvel::core::log::init();
  auto log = corvel::core::log::get("host");
  std::filesystem::path data_dir = default_data_dir();
  std::string name = "Corvel host";
  std::vector<std::string> advertised;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--data-dir" && has_value) {
      data_dir = argv[++i];
    } else if (arg == "--name" && has_value) {
      name = argv[++i];
    } else if (arg == "--advertise" && has_value) {
      advertised.emplace_back(argv[++i]);
    } else {
      usage();
      return 2;
    }
  }

  auto store = corvel::host::Store::open(data_dir);
  if (!store) {
    log->error("{}", store.error());
    return 1;
  }
  auto identity = store->load_identity();
  if (!identity) {
    log->error("loading the host identity from {}: {}", data_dir.string(), identity.error());
    return 1;
  }
  corvel::core::PairingOffer offer;
  offer.addresses = corvel::host::reachable_addresses();
  offer.addresses.insert(offer.addresses.end(), advertised.begin(), advertised.end());
  offer.port = kDefaultPort;
  offer.fingerprint = identity->fingerprint();
  offer.token = corvel::core::random_hex(16);
  offer.host_name = name;
  log->info("data directory {}", data_dir.string());
  log->info("fingerprint {}", offer.fingerprint);
  if (offer.addresses.empty()) log->warn("no reachable address found; use --advertise ADDR");
  std::printf("%s\n", offer.to_uri().c_str());
  return 0;
}
