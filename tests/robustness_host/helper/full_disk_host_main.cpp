// A host whose data directory sits on a small filesystem of its own that is
// full: in a private mount namespace, a tmpfs is mounted over the directory
// given as the argument, the store is made there (identity, one paired
// device "old-device"), and a filler file takes every block left. Then the
// host listens on 127.0.0.1, approves every pair request, and prints
// "ready <port> <fingerprint> <token>". It runs until it is killed.
// Exits with 77 when the mount namespace or the mount is not permitted.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "corvel/host/service/host.hpp"

namespace {

class NoInput final : public corvel::host::InputInjector {
 public:
  void inject(const corvel::core::InputEvent&) override {}
};

// Fills the filesystem of `path` with one file until a write fails; true if
// it failed for lack of space.
bool fill(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::setvbuf(file, nullptr, _IONBF, 0);
  const std::vector<char> block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {}
  const bool full = errno == ENOSPC;
  std::fclose(file);
  return full;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path mount_point = argv[1];
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("corvel-full", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=128k,mode=0700") !=
          0) {
    std::printf("unsupported: %s\n", std::strerror(errno));
    return 77;
  }
  const auto data = mount_point / "data";
  {
    auto store = corvel::host::Store::open(data);
    if (!store || !store->load_identity() || !store->add_device("old-device", "Old", "old secret")) return 3;
  }
  if (!fill(mount_point / "filler")) return 4;

  asio::io_context io;
  corvel::host::HostConfig config;
  config.data_dir = data;
  config.host_name = "Full";
  config.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  config.injector = std::make_shared<NoInput>();
  config.addresses = [] { return std::vector<std::string>{"192.0.2.7"}; };
  auto started = corvel::host::Host::start(io.get_executor(), config);
  if (!started) {
    std::printf("host did not start: %s\n", started.error().display().c_str());
    return 5;
  }
  corvel::host::Host& host = *started;
  auto subscription = host.subscribe([&host](const corvel::host::HostEvent& event) {
    if (const auto* request = event.get_if<corvel::host::HostEvent::PairRequest>()) {
      host.respond_to_pairing(request->request_id, true);
    }
  });
  const auto offer = host.create_offer({});
  std::printf("ready %u %s %s\n", unsigned{host.local_addr().port()}, offer.fingerprint.c_str(),
              offer.token.c_str());
  std::fflush(stdout);
  auto work = asio::make_work_guard(io);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
}
