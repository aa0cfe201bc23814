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

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "corvel/core/log.hpp"
#include "corvel/core/pipe.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/capture/fitted_source.hpp"
#include "corvel/host/service/host.hpp"
#include "corvel/host/input/injector.hpp"
#include "corvel/host/service/network.hpp"
#include "corvel/host/capture/test_pattern.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/host/service/machine_name.hpp"
#include "desktop/system.hpp"
#include "frontend/frontend.hpp"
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
// The size of the test pattern's display.
constexpr std::uint32_t kPatternWidth = 1280;
constexpr std::uint32_t kPatternHeight = 720;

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
    auto thread = host::spawn_named_thread("corvel-stdin", [this] { run(); });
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

// `fit` says, when each session starts, whether its display is fitted to the
// device.
host::SourceFactory make_source_factory(cli::SourceKind kind, std::function<bool()> fit) {
  const host::CaptureConfig config;  // 1920 pixels, 60 fps, 16 Mbit/s, keyframe every 600 frames
  if (kind == cli::SourceKind::TestPattern) {
    return [config, encoders = host::h264_encoder_factory()](
               std::optional<core::Viewport>) -> core::Result<std::unique_ptr<host::VideoSource>> {
      auto source = host::make_test_pattern_source(config, kPatternWidth, kPatternHeight, encoders);
      if (!source) return core::fail(std::move(source).error());
      return std::unique_ptr<host::VideoSource>(std::move(*source));
    };
  }
  return [config, fit = std::move(fit), platform = host::make_capture_platform()](
             std::optional<core::Viewport> viewport) -> core::Result<std::unique_ptr<host::VideoSource>> {
    auto source = host::FittedSource::create(config, fit(), viewport, platform);
    if (!source) return core::fail(std::move(source).error());
    return std::unique_ptr<host::VideoSource>(std::move(*source));
  };
}

int run(const cli::Options& options) {
  auto log = logger();
  const std::filesystem::path data_dir = options.data_dir.value_or(host::data_directory(kAppId));

  host::HostConfig config;
  config.data_dir = data_dir;
  config.host_name = options.name.value_or(host::machine_name());
  config.bind_addr = options.bind;
  config.capture_timeout = 15s;
  // The front-end holds the fit setting; until it exists, sessions are fitted.
  std::atomic<const cli::Frontend*> settings_holder{nullptr};
  config.source_factory = make_source_factory(options.source, [&settings_holder] {
    const cli::Frontend* holder = settings_holder.load();
    return holder == nullptr || holder->fit_to_device();
  });
  config.injector = host::make_input_injector();
  config.addresses = [advertised = options.advertise] {
    auto list = host::reachable_addresses();
    list.insert(list.end(), advertised.begin(), advertised.end());
    return list;
  };
  const auto addresses = config.addresses;
  auto injector = config.injector;
  const std::string host_name = config.host_name;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  const auto stop_io = [&] {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  };
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&io] {
      host::name_current_thread("corvel-io");
      io.run();
    });
  }

  auto started = host::Host::start(io.get_executor(), std::move(config));
  if (!started) {
    log->error("host did not start: {}", started.error());
    stop_io();
    return 1;
  }
  auto service = std::make_unique<host::Host>(std::move(*started));
  log->info("data directory {}", data_dir.string());

  // The way out, from a signal, "quit" or the end of JSON input: on the
  // strand, stop handling lines, then let the sessions clean up.
  Strand strand = asio::make_strand(io);
  std::promise<void> finished;
  std::shared_ptr<cli::Frontend> frontend;
  const auto quit = [&] {
    asio::post(strand, [&] {
      if (frontend->closed()) return;
      frontend->close();
      asio::co_spawn(
          strand,
          [&]() -> asio::awaitable<void> {
            co_await service->shutdown(kShutdownLimit);
            finished.set_value();
          },
          asio::detached);
    });
  };

  auto out = std::make_shared<Output>();
  cli::FrontendContext context{*service, [out](std::string_view text) { out->write(text); }, addresses, quit};
  if (options.json) {
    frontend = cli::make_json_frontend(
        std::move(context),
        desktop::platform_system_access(
            addresses, [data_dir]() -> core::Result<std::filesystem::path> { return data_dir; }));
  } else {
    frontend = cli::make_terminal_frontend(std::move(context), host_name);
  }
  settings_holder = frontend.get();
  // Nothing else reaches the front-end yet: it starts on this thread, then
  // everything it handles comes through the strand, in order.
  const auto local = service->local_addr();
  frontend->start(local.address().to_string(), local.port());
  host::Subscription subscription = service->subscribe([&strand, frontend](const host::HostEvent& event) {
    asio::post(strand, [frontend, event] { frontend->on_event(event); });
  });

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) quit();
  });

  StdinReader reader(
      [&](std::string line) { asio::post(strand, [&, line = std::move(line)] { frontend->on_line(line); }); },
      [&] { asio::post(strand, [&] { frontend->on_input_end(); }); });
  if (auto r = reader.start(); !r) log->warn("not reading standard input: {}", r.error());

  finished.get_future().wait();
  reader.stop();
  signals.cancel();
  subscription.reset();
  // Whatever a session left pressed is let go before the injector goes.
  injector->inject(core::InputEvent(core::InputEvent::ReleaseAll{}));
  // Closes the endpoint while the runtime still runs.
  service.reset();
  settings_holder = nullptr;
  stop_io();
  log->info("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Started as the display helper of a fitted screen: serve that and exit.
  corvel::host::run_helper_if_requested(argc, argv);
  corvel::host::configure_allocator();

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
  const int status = run(*options);
  core::log::flush();
  return status;
}
