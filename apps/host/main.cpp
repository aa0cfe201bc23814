// corvel-host: the host service without a desktop session. It serves this
// computer's screen (or a test pattern) to paired devices. On a terminal it
// prints a pairing link with a QR code and asks before pairing each device;
// with --json it reads commands and writes answers and events as JSON lines,
// for scripts and tests. SIGINT and SIGTERM end it cleanly.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>

#include "corvel/core/log.hpp"
#include "corvel/core/pipe.hpp"
#include "corvel/core/system/memory.hpp"
#include "corvel/core/system/paths.hpp"
#include "corvel/core/system/thread.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/service/network.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/host/service/machine_name.hpp"
#include "corvel/app/host_media.hpp"
#include "corvel/app/host_runtime.hpp"
#include "corvel/app/system.hpp"
#include "frontend/frontend.hpp"
#include "main_loop.hpp"
#include "options.hpp"

namespace {

using namespace std::chrono_literals;
namespace core = corvel::core;
namespace host = corvel::host;
namespace cli = corvel::host_cli;
namespace desktop = corvel::desktop;

using Strand = asio::strand<asio::io_context::executor_type>;

constexpr const char* kAppId = "app.corvel.host";
// How long the sessions get to clean up (stop capture, release input) on exit.
constexpr auto kShutdownLimit = 5s;

auto logger() { return core::log::get("host-cli"); }

// Standard output, written a whole line (or block) at a time and flushed, so
// that the front-end's lines never interleave with anything else written.
class Output {
 public:
  void write(std::string_view text) {
    std::lock_guard lock(output_lock_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void line(std::string_view text) { write(std::string(text) + "\n"); }

 private:
  std::mutex output_lock_;
};

// Reads standard input on its own thread and hands over each line (without
// its line break) and then the end of input. `stop` wakes the thread and
// joins it; neither callback is called after `stop` returns.
class StdinReader {
 public:
  StdinReader(std::function<void(std::string)> on_line, std::function<void()> on_end)
      : on_line_(std::move(on_line)), on_end_(std::move(on_end)) {}
  ~StdinReader() { stop(); }
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  core::Result<void> start() {
    auto wake = core::open_pipe();
    if (!wake) return core::fail(std::move(wake).error());
    wake_ = *wake;
    auto thread = core::spawn_named_thread("corvel-stdin", [this] { run(); });
    if (!thread) return core::fail(std::move(thread).error().context("starting the input reader"));
    thread_ = std::move(*thread);
    return {};
  }

  void stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {}
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void run() {
    std::string pending;
    std::array<char, 4096> buffer{};
    for (;;) {
      std::array<pollfd, 2> fds = {pollfd{STDIN_FILENO, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;  // stopping
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        on_line_(std::move(line));
      }
    }
    if (!pending.empty()) on_line_(std::move(pending));
    on_end_();
  }

  std::function<void(std::string)> on_line_;
  std::function<void()> on_end_;
  std::array<int, 2> wake_{-1, -1};
  std::thread thread_;
};

int run(const cli::Options& options) {
  auto log = logger();
  const std::filesystem::path data_dir = options.data_dir.value_or(core::data_directory(kAppId));

  auto media = desktop::choose_media(options.backend);
  if (!media) {
    log->error("host did not start: {}", media.error());
    return 1;
  }
  if (media->platform->name() == "none" && options.source == cli::SourceKind::Screen) {
    // Said now rather than when a device first asks for the screen.
    log->warn(
        "{}. To stream a screen, run corvel-host in a desktop session or set DISPLAY to an X display, "
        "or name a backend with --backend gnome|wlroots|x11; to try Corvel without a screen, use "
        "--source test-pattern. Until then devices can pair, and each session is refused with the device "
        "told that the screen cannot be captured (CaptureUnavailable).",
        media->reason);
  }

  desktop::HostParameters parameters;
  parameters.data_dir = data_dir;
  parameters.host_name = options.name.value_or(host::machine_name());
  parameters.bind_ip = options.bind.address().to_string();
  parameters.port = options.bind.port();
  parameters.capture_timeout = 15s;
  // The front-end holds the fit setting; until it exists, sessions are fitted.
  std::atomic<const cli::Frontend*> settings_holder{nullptr};
  using Kind = desktop::SourceKind;
  const Kind kind = options.source == cli::SourceKind::TestPattern ? Kind::TestPattern : Kind::Screen;
  auto made = desktop::make_host_media(kind, media->platform, [&settings_holder] {
    const cli::Frontend* holder = settings_holder.load();
    return holder == nullptr || holder->fit_to_device();
  });
  if (!made) {
    log->error("host did not start: {}", made.error());
    return 1;
  }
  parameters.source_factory = std::move(made->source_factory);
  parameters.injector = made->injector;
  parameters.addresses = [advertised = options.advertise] {
    auto list = host::reachable_addresses();
    list.insert(list.end(), advertised.begin(), advertised.end());
    return list;
  };
  const auto addresses = parameters.addresses;
  auto injector = made->injector;
  const std::string host_name = parameters.host_name;

  desktop::HostRuntime runtime;
  auto started = runtime.start(parameters);
  if (!started) {
    log->error("host did not start: {}", started.error());
    if (started.error().has_code(std::errc::address_in_use))
      log->error("quit the program that holds the port, or listen on another with --bind IP:PORT");
    return 1;
  }
  std::shared_ptr<host::HostControl> service = std::move(*started);
  log->info("data directory {}", data_dir.string());

  // The way out, from a signal, "quit" or the end of JSON input: on the
  // strand, stop handling lines; then the sessions clean up.
  Strand strand = asio::make_strand(runtime.executor());
  std::promise<void> finished;
  std::shared_ptr<cli::Frontend> frontend;
  const auto quit = [&] {
    asio::post(strand, [&] {
      if (frontend->closed()) return;
      frontend->close();
      finished.set_value();
    });
  };

  auto out = std::make_shared<Output>();
  cli::FrontendContext context{*service, [out](std::string_view text) { out->write(text); }, addresses, quit};
  if (options.json) {
    frontend = cli::make_json_frontend(
        std::move(context),
        desktop::platform_system_access(
            media->platform, addresses,
            [data_dir]() -> core::Result<std::filesystem::path> { return data_dir; }));
  } else {
    frontend = cli::make_terminal_frontend(std::move(context), host_name);
  }
  settings_holder = frontend.get();
  // Nothing else reaches the front-end yet: it starts on this thread, then
  // everything it handles comes through the strand, in order.
  const auto local = runtime.local_addr().value_or(options.bind);
  frontend->start(local.address().to_string(), local.port());
  host::Subscription subscription = service->subscribe([&strand, frontend](const host::HostEvent& event) {
    asio::post(strand, [frontend, event] { frontend->on_event(event); });
  });

  asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) quit();
  });

  StdinReader reader(
      [&](std::string line) { asio::post(strand, [&, line = std::move(line)] { frontend->on_line(line); }); },
      [&] { asio::post(strand, [&] { frontend->on_input_end(); }); });
  if (auto r = reader.start(); !r) log->warn("not reading standard input: {}", r.error());

  finished.get_future().wait();
  runtime.shutdown(kShutdownLimit);
  reader.stop();
  signals.cancel();
  subscription.reset();
  // Whatever a session left pressed is let go before the injector goes.
  injector->inject(core::InputEvent(core::InputEvent::ReleaseAll{}));
  // Closes the endpoint while the threads still run.
  service.reset();
  runtime.stop();
  settings_holder = nullptr;
  log->info("stopped");
  return 0;
}

}  // namespace

#if !defined(__APPLE__)
// Nothing of this system's needs the main thread: the work runs on it.
int corvel::host_cli::run_with_main_loop(std::function<int()> work) { return work(); }
#endif

int main(int argc, char** argv) {
  // Started as the display helper of a fitted screen: serve that and exit.
  corvel::host::run_helper_if_requested(argc, argv);
  corvel::core::configure_allocator();

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = cli::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "corvel-host: %s\n%s", options.error().display().c_str(), cli::usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(cli::usage().c_str(), stdout);
    return 0;
  }
  // With --json, standard output carries only the JSON lines.
  core::log::init_or_exit(options->json ? core::log::Target::Stderr : core::log::Target::Stdout);
  // A reader of our output that goes away must not end the host.
  std::signal(SIGPIPE, SIG_IGN);
  const int status = cli::run_with_main_loop([&options] { return run(*options); });
  core::log::flush();
  return status;
}
