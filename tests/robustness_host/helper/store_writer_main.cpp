// Writes the store of the data directory given as its argument over and over
// (the identity when it is missing, then devices added and removed) until it
// is killed. Prints "writing" once the first write is done.
#include <cstdio>
#include <string>

#include "corvel/host/service/store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = corvel::host::Store::open(argv[1]);
  if (!store) return 1;
  if (!store->load_identity()) return 1;
  std::puts("writing");
  std::fflush(stdout);
  for (unsigned i = 0;; ++i) {
    const std::string id = "device-" + std::to_string(i % 7);
    const auto done = i % 3 == 2 ? store->remove_device(id) : store->add_device(id, "Tablet " + id, "secret");
    if (!done) return 1;
  }
}
