// Sessions and pairings back to back against one host, measured from outside:
// the host runs in a child process of its own (forked before any thread
// exists), so its resident memory, threads (/proc/PID/task) and descriptors
// (/proc/PID/fd) are its alone. Each session is welcomed, receives one frame
// and closes; each pairing is approved, stores its device, receives one frame
// and closes. After a warm-up the figures are taken as the baseline; after the
// soak and a settle of at most 10 s they must be back: threads and
// descriptors within 2, resident memory within 4 MiB. Exits 1 otherwise.
//
//   build/bench/bench/bench_soak [sessions] [pairings]     (defaults: 500, 100)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "corvel/core/transport/endpoint.hpp"
#include "corvel/host/service/host.hpp"
#include "device/connection.hpp"
#include "support/forked_host.hpp"
#include "support/paced_source.hpp"

namespace {

using namespace corvel;
using namespace std::chrono_literals;
using core::transport::after;
using core::transport::Clock;

class NoInput final : public host::InputInjector {
 public:
  void inject(const core::InputEvent&) override {}
};

// The host: approves every pair request, and writes a line with the token of
// a new offer each time a request ended (the first line also carries the port
// and the fingerprint).
[[noreturn]] void run_host(int report_fd, const std::filesystem::path& dir) {
  {
    auto store = host::Store::open(dir);
    if (!store || !store->add_device("device-1", "Bench", bench::kDeviceSecret)) std::_Exit(3);
  }
  asio::io_context io;
  host::HostConfig config;
  config.data_dir = dir;
  config.host_name = "Bench";
  config.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  config.injector = std::make_shared<NoInput>();
  config.addresses = [] { return std::vector<std::string>{"192.0.2.7"}; };
  config.source_factory =
      [](std::optional<core::Viewport>) -> core::Result<std::unique_ptr<host::VideoSource>> {
    return std::unique_ptr<host::VideoSource>(std::make_unique<bench::PacedSource>(
        bench::Pace{.keyframe = bench::ready_keyframe(50'000), .interval = 33'333us}));
  };
  auto started = host::Host::start(io.get_executor(), config);
  if (!started) std::_Exit(4);
  host::Host& h = *started;
  auto subscription = h.subscribe([&h, report_fd](const host::HostEvent& event) {
    if (const auto* request = event.get_if<host::HostEvent::PairRequest>()) {
      h.respond_to_pairing(request->request_id, true);
    } else if (event.get_if<host::HostEvent::PairRequestEnded>()) {
      bench::report(report_fd, h.create_offer({}).token + "\n");
    }
  });
  const auto offer = h.create_offer({});
  bench::report(report_fd,
                std::to_string(h.local_addr().port()) + " " + offer.fingerprint + " " + offer.token + "\n");
  std::thread second([&io] { io.run(); });
  auto work = asio::make_work_guard(io);
  io.run();
  std::_Exit(0);
}

int entries_in(const std::string& directory) {
  int count = 0;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

struct Usage {
  int threads = 0;
  int descriptors = 0;
  double resident_mib = 0;
};

Usage usage_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Usage u{entries_in(proc + "/task"), entries_in(proc + "/fd"), 0};
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.resident_mib = std::stod(line.substr(6)) / 1024.0;
  }
  return u;
}

using device::DeviceConnection;

// Whether the next message is a `T`.
template <class T>
asio::awaitable<bool> next_is(DeviceConnection& conn) {
  auto reply = co_await conn.next_message(after(5s));
  co_return reply&&* reply && (*reply)->template get_if<T>() != nullptr;
}

// Dials, presents `hello`, expects (after a code and `Paired` when pairing)
// the welcome and one whole frame, and closes.
asio::awaitable<bool> one_visit(asio::ip::udp::endpoint host, std::string fp, core::ClientHello hello) {
  const bool pairing = hello.credential.get_if<core::Credential::Pair>() != nullptr;
  auto conn = co_await DeviceConnection::dial(host, fp, after(5s));
  if (!conn || !co_await conn->send_hello(std::move(hello))) co_return false;
  if (pairing && !co_await next_is<core::HostMessage::ConfirmationCode>(*conn)) co_return false;
  if (pairing && !co_await next_is<core::HostMessage::Paired>(*conn)) co_return false;
  if (!co_await next_is<core::HostMessage::Welcome>(*conn)) co_return false;
  auto frame = co_await conn->next_frame(after(5s));
  conn->connection()->close(0, "");
  co_return static_cast<bool>(frame);
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 500;
  const int pairings = argc > 2 ? std::atoi(argv[2]) : 100;
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvel-bench-soak-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The host never outlives the bench.
  auto forked =
      bench::ForkedHost::fork([&dir](int report_fd) { run_host(report_fd, dir); }, {.die_with_parent = true});
  if (forked.failure() != bench::ForkedHost::Failure::none) return 2;
  const pid_t child = forked.pid();
  const asio::ip::udp::endpoint host = forked.endpoint();
  const std::string fp = forked.fingerprint();
  std::string token = forked.rest();
  bench::ReportLines& lines = forked.lines();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  int failures = 0, paired = 0;
  auto session = [&] {
    const bool ok =
        asio::co_spawn(io,
                       one_visit(host, fp, device::secret_hello("device-1", "Bench", bench::kDeviceSecret)),
                       asio::use_future)
            .get();
    if (!ok) ++failures;
  };
  auto pairing = [&] {
    const std::string id = "paired-" + std::to_string(paired++);
    const bool ok =
        asio::co_spawn(io, one_visit(host, fp, device::pairing_hello(id, "Bench", token)), asio::use_future)
            .get();
    auto next = lines.next();  // the token of the next offer
    if (next) token = *next;
    if (!ok || !next) ++failures;
  };
  // Waits (at most 10 s) until threads and descriptors are within `slack` of
  // `baseline`; returns what it saw last.
  auto settle = [&](const Usage& baseline, int slack) {
    const auto end = Clock::now() + 10s;
    Usage now = usage_of(child);
    while ((now.threads > baseline.threads + slack || now.descriptors > baseline.descriptors + slack) &&
           Clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      now = usage_of(child);
    }
    std::this_thread::sleep_for(500ms);  // the last connections' closing periods
    return usage_of(child);
  };

  // Warm-up: what the host makes once (its first session's threads, the
  // allocator's arenas) is there before the baseline.
  for (int i = 0; i < 10; ++i) session();
  pairing();
  const Usage baseline = settle(usage_of(child), 0);
  std::printf("baseline: %d threads, %d descriptors, %.1f MiB resident\n", baseline.threads,
              baseline.descriptors, baseline.resident_mib);

  const auto start = Clock::now();
  const int every = pairings > 0 ? std::max(1, sessions / pairings) : sessions + 1;
  double peak = baseline.resident_mib;
  for (int i = 0, p = 0; i < sessions; ++i) {
    session();
    if ((i + 1) % every == 0 && p < pairings) {
      pairing();
      ++p;
    }
    const Usage now = usage_of(child);
    peak = std::max(peak, now.resident_mib);
    if ((i + 1) % 100 == 0) {
      std::printf("after %d sessions: %d threads, %d descriptors, %.1f MiB\n", i + 1, now.threads,
                  now.descriptors, now.resident_mib);
      std::fflush(stdout);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage after = settle(baseline, 2);
  const bool back = after.threads <= baseline.threads + 2 && after.descriptors <= baseline.descriptors + 2 &&
                    after.resident_mib <= baseline.resident_mib + 4.0;
  std::printf(
      "soak: %d sessions and %d pairings in %.1f s, %d failed; threads %d -> %d, descriptors %d -> %d, "
      "resident %.1f -> %.1f MiB (peak %.1f): %s\n",
      sessions, paired - 1, seconds, failures, baseline.threads, after.threads, baseline.descriptors,
      after.descriptors, baseline.resident_mib, after.resident_mib, peak,
      back ? "back to baseline" : "NOT BACK");

  forked.stop(SIGKILL);
  work.reset();
  io.stop();
  t1.join();
  std::filesystem::remove_all(dir);
  return back && failures == 0 ? 0 : 1;
}
