#include "device/client.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvel/core/pairing/pairing.hpp"
#include "corvel/core/pairing/link.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "corvel/core/utf8.hpp"
#include "corvel/core/wire/close_codes.hpp"
#include "device/annex_b.hpp"
#include "device/connection.hpp"
#include "device/frame_check.hpp"
#include "device/host_claims.hpp"
#include "device/state_file.hpp"

namespace corvel::device {
namespace {

using namespace asio::experimental::awaitable_operators;
using core::ClientMessage;
using core::Error;
using core::HostMessage;
using core::transport::after;
using core::transport::RecvStream;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The timer lives in the coroutine's frame. When the wait is cancelled, as happens to the losing
// branches of a session, it ends with an exception that unwinds the task.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// What became of one frame stream: read (see read_frame), or stopped unread.
struct Stopped {};
using StreamOutcome = std::variant<FrameReceived, FrameUndecodable, FrameReset, Stopped, FrameIncomplete>;

// The state that the session's tasks share; they all run on one strand.
struct Shared {
  // References, not copies: the caller's options and reporter must outlive every task that holds
  // Shared, detached frame readers included.
  const Options& options;
  const Reporter& reporter;
  Summary summary;
  // Taken when Shared is built, before the state file is read and the host dialled; the welcome,
  // first frame and total times all count from here.
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> welcomed;

  // Empty until Welcome gives the display size. account uses it without a test, which holds
  // because frame streams are accepted only after that.
  std::optional<FrameChecker> checker;
  AnnexBStream annex_b;
  // Owned here. Null when no output was asked for and again after a failed write, so null means
  // that nothing is written.
  std::FILE* out = nullptr;

  std::uint64_t accepted = 0;                      // frame streams accepted so far
  std::uint64_t next_in_order = 0;                 // the next stream index to account for
  std::map<std::uint64_t, StreamOutcome> waiting;  // finished out of order, at most kMaxOutOfOrder
  static constexpr std::size_t kMaxOutOfOrder = 8;  // as many as the viewer lets wait
  std::uint64_t outstanding = 0;                   // readers still running

  Shared(const Options& o, const Reporter& r) : options(o), reporter(r) {}
  ~Shared() {
    if (out != nullptr) std::fclose(out);
  }

  void say(const std::string& line) const {
    if (reporter.progress) reporter.progress(line);
  }

  // Keeps the first error, since later ones are often just its consequences.
  void fail_run(std::string text) {
    if (!summary.error) summary.error = std::move(text);
  }

  // For the output file an invalid frame counts as lost, so later frames stay out of it until the
  // next keyframe.
  void invalid(const std::string& reason) {
    ++summary.invalid_frames;
    if (!summary.first_invalid) summary.first_invalid = reason;
    say(fmt::format("invalid frame: {}", reason));
    annex_b.lost();
  }

  // Has to be called in stream order, because the checker and the Annex-B stream both carry state
  // from one frame to the next. Any outcome but a valid frame ends in annex_b.lost(), directly or
  // through invalid().
  void account(StreamOutcome outcome) {
    if (auto* received = std::get_if<FrameReceived>(&outcome)) {
      auto checked = checker->check(received->frame);
      if (!checked)
        return invalid(fmt::format("sequence {}: {}", received->frame.header.sequence, checked.error()));
      ++summary.frames;
      if (received->frame.header.keyframe) ++summary.keyframes;
      summary.bytes += received->size;
      if (!summary.first_frame_ms) summary.first_frame_ms = ms_between(started, Clock::now());
      // Called even without an output file, so annex_b_frames is counted either way.
      const std::vector<std::uint8_t> bytes = annex_b.add(received->frame);
      if (out != nullptr && !bytes.empty()) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
          // The message is built before fclose, which may change errno. With `out` null the
          // session goes on without writing, and the destructor does not close the file a second
          // time.
          fail_run(fmt::format("writing {}: {}", options.out->string(), Error::system(errno).display()));
          std::fclose(out);
          out = nullptr;
        }
      }
      summary.annex_b_frames = annex_b.written_frames();
    } else if (auto* bad = std::get_if<FrameUndecodable>(&outcome)) {
      invalid(bad->reason);
    } else if (std::holds_alternative<FrameReset>(outcome)) {
      ++summary.resets;
      annex_b.lost();
    } else if (std::holds_alternative<Stopped>(outcome)) {
      ++summary.stopped;
      annex_b.lost();
    } else if (auto* cut = std::get_if<FrameIncomplete>(&outcome)) {
      ++summary.incomplete;
      say(fmt::format("frame stream cut off: {}", cut->reason));
      annex_b.lost();
    }
  }

  // Accounts for stream `index` once every earlier stream has been. At most
  // kMaxOutOfOrder finished streams wait for an earlier one: past that, the
  // earliest unfinished stream is given up as cut off (and not accounted when
  // it ends after all), so that a host that holds one stream open while it
  // sends others cannot make the device hold every frame.
  void deliver(std::uint64_t index, StreamOutcome outcome) {
    if (index < next_in_order) return;  // given up already
    waiting.emplace(index, std::move(outcome));
    while (waiting.size() > kMaxOutOfOrder && !waiting.contains(next_in_order)) {
      ++summary.incomplete;
      say(fmt::format("frame stream {} given up: {} later ones finished first", next_in_order, waiting.size()));
      annex_b.lost();
      ++next_in_order;
      flush_in_order();
    }
    flush_in_order();
  }

  void flush_in_order() {
    for (auto it = waiting.find(next_in_order); it != waiting.end(); it = waiting.find(next_in_order)) {
      account(std::move(it->second));
      waiting.erase(it);
      ++next_in_order;
    }
  }
};

// The shared pointers are taken by value so that both objects live in this coroutine's frame,
// which can outlast the session that started it.
asio::awaitable<void> read_frame_stream(std::shared_ptr<Shared> shared, std::shared_ptr<RecvStream> stream,
                                        std::uint64_t index) {
  // Each stream has its own deadline, counted from the start of its reading.
  FrameOutcome read = co_await read_frame(*stream, after(shared->options.frame_timeout));
  // Undecodable streams are told apart by their index.
  if (auto* bad = std::get_if<FrameUndecodable>(&read))
    bad->reason = fmt::format("stream {}: {}", index, bad->reason);
  // Widens the reader's result to the larger variant, which also has a case for stopped streams.
  StreamOutcome outcome =
      std::visit([](auto&& value) -> StreamOutcome { return std::move(value); }, std::move(read));
  --shared->outstanding;
  shared->deliver(index, std::move(outcome));
}

// Accepts frame streams until the connection ends, each read by its own task.
asio::awaitable<void> receive_frames(std::shared_ptr<Shared> shared, std::shared_ptr<DeviceConnection> conn,
                                     Deadline until) {
  auto executor = co_await asio::this_coro::executor;
  const Options& o = shared->options;
  // Waits instead of returning at once, because the first session task to return ends the session.
  if (o.no_read) {
    (void)co_await conn->wait_closed(until);
    co_return;
  }
  for (;;) {
    auto stream = co_await conn->next_frame_stream(until);
    if (!stream) co_return;
    // Counted from 0 while the option counts from 1: with --stop-stream-after 3 the stream with
    // index 2 is stopped.
    const std::uint64_t index = shared->accepted++;
    if (o.stop_stream_after && index + 1 == *o.stop_stream_after) {
      (*stream)->stop(0);
      shared->say(fmt::format("stopped frame stream {}", index + 1));
      // A stopped stream has no reader to report it, so it is delivered here; otherwise the later
      // ones would wait for it forever.
      shared->deliver(index, Stopped{});
      continue;
    }
    // Raised before the task is spawned, so that run_client's final wait already knows of a reader
    // that has not begun. The reader is detached, so this loop can go on accepting streams while
    // it reads.
    ++shared->outstanding;
    asio::co_spawn(executor, read_frame_stream(shared, std::move(*stream), index), asio::detached);
  }
}

// Reads what the host sends after `Welcome` (nothing is expected) until its
// half of the control stream ends or `until` passes.
asio::awaitable<void> watch_control(std::shared_ptr<Shared> shared, std::shared_ptr<DeviceConnection> conn,
                                    Deadline until) {
  for (;;) {
    auto message = co_await conn->next_message(until);
    // An error and an orderly end of the stream both return, and that ends the session.
    if (!message || !*message) co_return;
    shared->say(fmt::format("unexpected message {} from the host during the session", (*message)->index()));
  }
}

// Returning from here ends the session. After the last step it therefore sleeps for longer than
// the duration, so that the session's own timer is what ends it.
asio::awaitable<void> play_script(std::shared_ptr<Shared> shared, std::shared_ptr<DeviceConnection> conn) {
  for (const ScriptStep& step : shared->options.script) {
    // Counted from the end of the previous step, so any time spent sending comes on top.
    if (step.delay.count() > 0) co_await sleep_for(step.delay);
    if (std::holds_alternative<ScriptStep::Close>(step.action)) {
      // Ends our half of the control stream and gives the host a limited time to close, so that
      // its close is the one recorded.
      shared->say(fmt::format("script line {}: close", step.line));
      (void)co_await conn->finish();
      (void)co_await conn->wait_closed(after(shared->options.close_timeout));
      co_return;
    }
    // A step that holds neither a close nor a message, such as a wait, has done its work with the
    // delay above.
    if (const auto* message = std::get_if<ClientMessage>(&step.action)) {
      auto written = co_await conn->send(*message);
      if (!written) {
        shared->say(fmt::format("script line {}: {}", step.line, written.error().text()));
        co_return;  // the connection is gone; the other branches notice
      }
    }
  }
  // Without "close" the session lasts its duration.
  co_await sleep_for(shared->options.duration + shared->options.close_timeout);
}

// Never returns by itself; it is cancelled when another session task ends. It reads `welcomed`
// without a test and so may only run after Welcome.
asio::awaitable<void> report_progress(std::shared_ptr<Shared> shared) {
  for (;;) {
    co_await sleep_for(shared->options.progress_interval);
    const Summary& s = shared->summary;
    const double seconds = ms_between(shared->started, Clock::now()) / 1000.0;
    const double since_welcome = ms_between(*shared->welcomed, Clock::now()) / 1000.0;
    shared->say(fmt::format("{:.1f}s: {} frames ({} key), {} resets, {} invalid, {:.1f} fps, {} KiB", seconds,
                            s.frames, s.keyframes, s.resets, s.invalid_frames,
                            since_welcome > 0 ? static_cast<double>(s.frames) / since_welcome : 0.0,
                            s.bytes / 1024));
  }
}

// Until `Welcome`: the pairing exchange (if pairing), then `Welcome` or `Denied`.
// Returns the `Welcome`, or none with the summary saying why.
asio::awaitable<std::optional<HostMessage::Welcome>> await_welcome(Shared& shared, DeviceConnection& conn,
                                                                   DeviceState& state) {
  const Options& o = shared.options;
  const bool pairing = o.mode == Options::Mode::Pair;
  Deadline deadline = after(pairing ? o.approval_timeout : o.welcome_timeout);
  bool paired = !pairing;
  for (;;) {
    auto message = co_await conn.next_message(deadline);
    const char* waiting_for = paired ? "Welcome" : "the pairing answer";
    if (!message) {
      shared.fail_run(fmt::format("waiting for {}: {}", waiting_for, message.error().text()));
      co_return std::nullopt;
    }
    if (!*message) {
      shared.fail_run(fmt::format("the host ended the control stream before {}", waiting_for));
      co_return std::nullopt;
    }
    HostMessage& m = **message;
    if (auto* denied = m.get_if<HostMessage::Denied>()) {
      shared.summary.denied = std::string(core::to_string(denied->reason));
      shared.say(fmt::format("denied: {}", core::to_string(denied->reason)));
      co_return std::nullopt;
    }
    if (auto* code = m.get_if<HostMessage::ConfirmationCode>(); code && pairing && !paired) {
      if (auto checked = check_confirmation_code(code->code); !checked) {
        shared.fail_run(checked.error().display());
        co_return std::nullopt;
      }
      shared.summary.confirmation_code = code->code;
      if (shared.reporter.confirmation_code) shared.reporter.confirmation_code(code->code);
      continue;
    }
    if (auto* secret = m.get_if<HostMessage::Paired>(); secret && pairing && !paired) {
      state.secret = secret->secret;
      auto saved = save_state(o.state_path, state);
      if (!saved) {
        shared.fail_run(saved.error().display());
        co_return std::nullopt;
      }
      shared.summary.paired = true;
      shared.say(fmt::format("paired; state saved in {}", o.state_path.string()));
      paired = true;
      deadline = after(o.welcome_timeout);
      continue;
    }
    if (auto* welcome = m.get_if<HostMessage::Welcome>(); welcome && paired) co_return std::move(*welcome);
    shared.fail_run(fmt::format("unexpected message {} while waiting for {}", m.index(), waiting_for));
    co_return std::nullopt;
  }
}

// The hello and the state that go with the options, or why there are none.
Result<std::pair<core::ClientHello, DeviceState>> prepare(const Options& o) {
  core::ClientHello hello;
  DeviceState state;
  if (o.mode == Options::Mode::Pair) {
    auto offer = core::parse_pairing_link(o.link);
    if (!offer) return core::fail(std::move(offer).error());
    std::error_code ec;
    if (std::filesystem::exists(o.state_path, ec)) {
      // Pairing again keeps the device's identity, so the host replaces its record.
      auto existing = load_state(o.state_path);
      // A state file that cannot be loaded ends the run instead of being replaced with a new
      // identity.
      if (!existing) return core::fail(std::move(existing).error());
      state = std::move(*existing);
    } else {
      state.device_id = core::random_hex(16);
      state.device_name = std::string(kDefaultDeviceName);
    }
    // The old secret belongs to the earlier pairing; the new one arrives with Paired. The
    // fingerprint comes from the link and is what the dial checks the host against.
    state.secret.clear();
    state.host_fingerprint = offer->fingerprint;
    state.host_name = offer->host_name;
    hello.credential = core::Credential::Pair{offer->token};
  } else {
    auto loaded = load_state(o.state_path);
    if (!loaded) return core::fail(std::move(loaded).error());
    state = std::move(*loaded);
    hello.credential = core::Credential::Secret{state.secret};
  }
  // A name from the command line wins over the stored one. When pairing it is saved along with the
  // secret; when connecting it is only sent, as nothing writes the state file then.
  if (o.device_name) state.device_name = *o.device_name;
  hello.device_id = state.device_id;
  hello.device_name = state.device_name;
  hello.viewport = o.viewport;
  return std::pair(std::move(hello), std::move(state));
}

void record_close(Summary& s, const std::optional<core::transport::CloseInfo>& info) {
  if (!info) return;
  // What the host sent is shown on a terminal: escaped.
  s.close = core::printable_text(info->display(), 256);
  s.closed_by_host = info->by_peer;
  if (info->kind == core::transport::CloseInfo::Kind::application) {
    s.close_code = info->code;
    s.close_reason = core::printable_text(info->reason, 256);
  }
}

}  // namespace

asio::awaitable<Summary> run_client(const Options& o, const Reporter& reporter) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(o, reporter);
  Summary& s = shared->summary;
  const auto finish = [&] {
    s.duration_ms = ms_between(shared->started, Clock::now());
    return s;
  };

  auto prepared = prepare(o);
  if (!prepared) {
    s.error = prepared.error().display();
    co_return finish();
  }
  auto [hello, state] = std::move(*prepared);
  if (o.out) {
    shared->out = std::fopen(o.out->c_str(), "wb");
    if (shared->out == nullptr) {
      s.error = fmt::format("writing {}: {}", o.out->string(), Error::system(errno).display());
      co_return finish();
    }
  }

  auto dialled = co_await DeviceConnection::dial(o.remote, state.host_fingerprint, after(o.connect_timeout));
  if (!dialled) {
    s.error = dialled.error().display();
    co_return finish();
  }
  auto conn = std::make_shared<DeviceConnection>(std::move(*dialled));
  shared->say(fmt::format("connected to {}", core::transport::format_address(o.remote)));
  auto sent = co_await conn->send_hello(hello);
  if (!sent) {
    s.error = fmt::format("sending hello: {}", sent.error().text());
    record_close(s, conn->close_info());
    co_return finish();
  }

  auto welcome = co_await await_welcome(*shared, *conn, state);
  if (welcome) {
    shared->welcomed = Clock::now();
    s.welcome_ms = ms_between(shared->started, *shared->welcomed);
    s.host_name = core::printable_text(welcome->host_name);
    s.width = welcome->width;
    s.height = welcome->height;
    shared->checker.emplace(welcome->width, welcome->height);
    shared->say(fmt::format("welcome from {}: {}x{}", *s.host_name, welcome->width, welcome->height));

    const Deadline until = after(o.duration + o.close_timeout);
    co_await (receive_frames(shared, conn, until) || watch_control(shared, conn, until) ||
              play_script(shared, conn) || sleep_for(o.duration) || report_progress(shared));
    const double seconds = ms_between(*shared->welcomed, Clock::now()) / 1000.0;
    if (seconds > 0) s.fps = static_cast<double>(s.frames) / seconds;
  }

  // After a session, end our half of the control stream and let the host
  // close, as it does when a session ends; otherwise (denied, failed) close.
  if (welcome && !conn->is_closed()) {
    (void)co_await conn->finish();
    (void)co_await conn->wait_closed(after(o.close_timeout));
  }
  if (!conn->is_closed()) {
    conn->close(core::kCloseNormal.code, core::kCloseNormal.reason);
    (void)co_await conn->wait_closed(
        after(o.close_timeout));  // the close is recorded on the transport's strand
  }
  record_close(s, conn->close_info());
  const bool normal_end = s.close_code.value_or(core::kCloseNormal.code) == core::kCloseNormal.code;
  if (welcome && !s.closed_by_host && normal_end) {
    const auto info = conn->close_info();
    using Kind = core::transport::CloseInfo::Kind;
    if (info && (info->kind == Kind::idle_timeout || info->kind == Kind::stateless_reset)) {
      shared->fail_run(fmt::format("connection lost: {}", info->display()));
    }
  }
  // Frame readers end once the connection is closed; let them report.
  for (const Deadline end = after(o.close_timeout); shared->outstanding != 0 && Clock::now() < end;) {
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  s.incomplete += shared->outstanding;
  if (shared->out != nullptr && std::fflush(shared->out) != 0) {
    shared->fail_run(fmt::format("writing {}: {}", o.out->string(), Error::system(errno).display()));
  }
  co_return finish();
}

}  // namespace corvel::device
