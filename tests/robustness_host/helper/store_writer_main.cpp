// Writes store files over and over until it is killed: in the data
// directory given first, the identity when it is missing, then devices added
// and removed; and, chosen at random between those device writes, a new
// identity in a fresh directory under the second argument ("0", "1", …), the
// way a host's first start creates its own. Prints "writing" once the first
// identity exists.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "corvel/host/service/store.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto store = corvel::host::Store::open(argv[1]);
  if (!store) return 1;
  if (!store->load_identity()) return 1;
  const std::filesystem::path identities = argv[2];
  std::puts("writing");
  std::fflush(stdout);
  std::mt19937 random(std::random_device{}());
  unsigned created = 0;
  for (unsigned i = 0;; ++i) {
    if (random() % 2 == 0) {
      auto fresh = corvel::host::Store::open(identities / std::to_string(created++));
      if (!fresh || !fresh->load_identity()) return 1;
      continue;
    }
    const std::string id = "device-" + std::to_string(i % 7);
    const auto done = i % 3 == 2 ? store->remove_device(id) : store->add_device(id, "Tablet " + id, "secret");
    if (!done) return 1;
  }
}
