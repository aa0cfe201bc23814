// A streaming session: after admission the connection's task creates and
// starts the device's video source, welcomes the device, registers itself as
// the one active session, and then serves the device's control stream until
// it ends, forwarding input, pausing, asking for keyframes and refitting the
// source to the device's viewport.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvel/core/async/message_io.hpp"
#include "corvel/core/utf8.hpp"
#include "corvel/core/wire/close_codes.hpp"
#include "service/frame_delivery.hpp"
#include "service/host_inner.hpp"

namespace corvel::host::detail {

using core::ClientMessage;
using core::Error;
using core::fail;
using core::HostMessage;
using core::Result;
using core::transport::after;
using core::transport::Clock;
using core::transport::Connection;
using core::transport::Deadline;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kEventCapacity = 256;
// Viewport changes are applied this long after the last one of a burst.
constexpr auto kRefitDelay = 500ms;
// A held key stops repeating once nothing at all (not even an acknowledgement)
// has come from the device for this long, checked every `kSilenceCheck`.
constexpr auto kSilenceLimit = 1s;
constexpr auto kSilenceCheck = 100ms;

// A refit's result: the source back, or why it is gone.
struct RefitOutcome {
  std::unique_ptr<VideoSource> source;
  std::optional<Error> error;
};

// What the session loop reacts to. Every source of work goes through one
// queue, so the loop serves them in the order they happened and none can
// starve another.
struct KeyframeWanted {};  // the frame path asks for a keyframe (see `SessionState::keyframe_requested`)
struct RefitDue {};        // the refit timer fired
struct RefitDone {};       // a refit finished; its outcome is in `SessionState::refit_result`
struct ReaderEnded {};     // the control stream ended, failed or sent garbage
struct CaptureLost {       // the running source failed by itself (its `FailureSink`)
  Error error;
};
using SessionEvent =
    std::variant<ClientMessage, KeyframeWanted, RefitDue, RefitDone, ReaderEnded, CaptureLost>;
using EventQueue = asio::experimental::concurrent_channel<void(asio::error_code, SessionEvent)>;

// What the session loop shares with its reader, refit and frame tasks and
// with the source's encoder thread. The queue and the keyframe flag may be
// touched from any thread; everything else only on the connection's strand.
struct SessionState {
  explicit SessionState(const asio::any_io_executor& ex) : events(ex, kEventCapacity) {}

  EventQueue events;
  // Keyframe requests from the frame path. Requests merge in the source
  // anyway, so one flag stands for any number of them, and only the request
  // that raises it queues a `KeyframeWanted`: at most one is ever queued.
  std::atomic<bool> keyframe_requested{false};

  // Abort the reader and the frame sender. Each task's completion handler
  // owns its signal too: a task may outlive this state, and its frames
  // reach the signal until the very end.
  std::shared_ptr<asio::cancellation_signal> reader_abort = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<asio::cancellation_signal> sender_abort = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<asio::cancellation_signal> watch_abort = std::make_shared<asio::cancellation_signal>();

  bool over = false;
  std::optional<RefitOutcome> refit_result;

  // Queues `event` without waiting for room: a full queue keeps it until the
  // loop has taken older ones. Safe from any thread; never blocks. Every
  // caller queues a bounded number (one flag, one timer, one refit at a
  // time), so the waiting sends stay few.
  void post(SessionEvent event) {
    events.async_send(asio::error_code{}, std::move(event), [](asio::error_code) {});
  }

  // Called from the encoder's thread.
  void request_keyframe() {
    if (!keyframe_requested.exchange(true)) post(KeyframeWanted{});
  }
};

// Runs `task` on `executor`; emitting on `abort` ends it at its next wait.
void spawn_abortable(const asio::any_io_executor& executor,
                     const std::shared_ptr<asio::cancellation_signal>& abort, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(abort->slot(), [abort](const std::exception_ptr&) {}));
}

// Releases `source` (stopping it) on a blocking thread, without waiting.
void release_later(Inner& inner, std::unique_ptr<VideoSource> source) {
  if (!source) return;
  auto held = std::make_shared<std::unique_ptr<VideoSource>>(std::move(source));
  inner.blocking.spawn([held] { held->reset(); });
}

Error timed_out(const char* what, std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return Error(what, Error("no answer within " + std::to_string(ms) + " ms"));
}

// Stops and releases `source` on a blocking thread and waits for that,
// bounded like a start; a stop that overruns finishes on its own. Fails only
// when the blocking task itself failed.
asio::awaitable<Result<void>> stop_source(Inner& inner, std::unique_ptr<VideoSource> source) {
  if (!source) co_return Result<void>();
  auto job = [source = std::move(source)]() mutable {
    source->stop();
    source.reset();
    return true;
  };
  auto stopped = co_await core::run_blocking(inner.blocking, std::move(job), after(inner.capture_timeout));
  if (!stopped) co_return fail(std::move(stopped).error());
  if (!*stopped) host_logger()->warn("video source did not stop in time; it is released when it does");
  co_return Result<void>();
}

// Reads the control stream into the session's queue, waiting while the queue
// is full, until the stream ends or fails or the session goes.
asio::awaitable<void> read_control(std::shared_ptr<core::transport::RecvStream> reader,
                                   std::shared_ptr<SessionState> shared) {
  for (;;) {
    auto message = co_await core::read_message<ClientMessage>(*reader);
    if (!message || !*message) break;
    auto [ec] = co_await shared->events.async_send(asio::error_code{}, SessionEvent(std::move(**message)),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  (void)co_await shared->events.async_send(asio::error_code{}, SessionEvent(ReaderEnded{}),
                                           asio::experimental::as_tuple(asio::use_awaitable));
}

// Watches for a device gone silent while it holds a key: the key's repeat
// stops after `kSilenceLimit` without a packet (the key itself stays held
// until the device releases it or the session ends, and only a new press
// repeats again). Runs until aborted.
asio::awaitable<void> watch_silence(std::shared_ptr<Inner> inner, std::shared_ptr<Connection> conn,
                                    std::uint64_t session_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<Clock::time_point> stopped_at;  // the last packet's time when the repeat was stopped
  for (;;) {
    timer.expires_after(kSilenceCheck);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const Clock::time_point heard = conn->last_received();
    if (Clock::now() - heard < kSilenceLimit || stopped_at == heard) continue;
    if (inner->input->holds_keys(session_id)) {
      inner->input->stop_repeat();
      stopped_at = heard;
    }
  }
}

// Applies `viewport` to `source` on a blocking thread and hands the outcome
// to the session loop; after the session's end the source is released.
asio::awaitable<void> refit(std::shared_ptr<Inner> inner, std::shared_ptr<SessionState> shared,
                            std::unique_ptr<VideoSource> source, core::Viewport viewport) {
  auto job = [source = std::move(source), viewport]() mutable -> RefitOutcome {
    auto applied = source->set_viewport(viewport);
    if (!applied) {
      source.reset();
      return RefitOutcome{nullptr, std::move(applied).error()};
    }
    return RefitOutcome{std::move(source), std::nullopt};
  };
  const Deadline deadline = after(inner->capture_timeout);
  auto finished = co_await core::run_blocking(inner->blocking, std::move(job), deadline);

  RefitOutcome outcome;
  if (!finished) {
    outcome.error = std::move(finished).error();
  } else if (!*finished) {
    outcome.error = timed_out("capture did not restart in time", inner->capture_timeout);
  } else {
    outcome = std::move(**finished);
  }
  if (shared->over) {
    release_later(*inner, std::move(outcome.source));
    co_return;
  }
  shared->refit_result = std::move(outcome);
  shared->post(RefitDone{});
}

// The session's life after set-up; returns how it ended. Runs on the
// connection's strand and takes one event at a time from the session's queue.
class SessionLoop {
 public:
  SessionLoop(asio::any_io_executor executor, std::shared_ptr<Inner> inner, std::shared_ptr<Connection> conn,
              std::shared_ptr<SessionState> shared, std::unique_ptr<VideoSource> source, asio::steady_timer& timer,
              std::uint64_t session_id)
      : session_id_(session_id),
        executor_(std::move(executor)),
        inner_(std::move(inner)),
        conn_(std::move(conn)),
        shared_(std::move(shared)),
        source_(std::move(source)),
        timer_(timer) {}

  asio::awaitable<void> run() {
    while (!done_) {
      auto [ec, event] =
          co_await shared_->events.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::visit([this](auto& e) { on(e); }, event);
    }
  }

  // The source, when the session holds one at its end.
  std::unique_ptr<VideoSource> take_source() { return std::move(source_); }

 private:
  void on(const ClientMessage& message) {
    // A session that was replaced, disconnected or revoked passes nothing on;
    // its connection is closing.
    if (inner_->input->is_cut(session_id_)) {
      done_ = true;
      return;
    }
    if (const auto* input = message.get_if<ClientMessage::Input>()) {
      inner_->input->submit(session_id_, input->event);
    } else if (message.get_if<ClientMessage::RequestKeyframe>()) {
      if (source_) source_->request_keyframe();
    } else if (const auto* pause = message.get_if<ClientMessage::SetPaused>()) {
      paused_ = pause->paused;
      if (source_) source_->set_paused(paused_);
      if (paused_) {
        // Nothing this device pressed stays pressed while it is away.
        inner_->input->release(session_id_);
      } else if (source_) {
        source_->request_keyframe();
      }
    } else if (const auto* viewport = message.get_if<ClientMessage::SetViewport>()) {
      pending_viewport_ = viewport->viewport;
      refit_deadline_ = Clock::now() + kRefitDelay;
      arm_refit_timer();
    }
    // A repeated hello changes nothing.
  }

  void on(const KeyframeWanted&) {
    // While a refit runs there is no source to ask; the refitted one starts
    // with a keyframe anyway.
    if (shared_->keyframe_requested.exchange(false) && source_) source_->request_keyframe();
  }

  void on(const RefitDue&) {
    // A viewport of a session that was cut is not applied any more.
    if (inner_->input->is_cut(session_id_)) {
      done_ = true;
      return;
    }
    // A timer that fired before it was re-armed for a later deadline is stale.
    if (refit_wanted() && Clock::now() >= refit_deadline_) start_refit();
  }

  void on(const RefitDone&) {
    if (!refitting_ || !shared_->refit_result) return;
    RefitOutcome outcome = std::move(*shared_->refit_result);
    shared_->refit_result.reset();
    refitting_ = false;
    if (outcome.error) {
      end_with_capture_failure("failed to refit capture: ", *outcome.error);
      return;
    }
    source_ = std::move(outcome.source);
    source_->set_paused(paused_);
    if (!paused_) source_->request_keyframe();
    // A viewport that came during the refit is applied once its delay is
    // over, which may be now.
    arm_refit_timer();
  }

  void on(const ReaderEnded&) { done_ = true; }

  // The capture ended under the session: it ends as after a failed refit.
  void on(const CaptureLost& lost) { end_with_capture_failure("capture failed: ", lost.error); }

  // Logs `error`, tells the host's subscribers, closes the connection with
  // code 3 and ends the loop (the session's clean-up follows).
  void end_with_capture_failure(const char* what, const Error& error) {
    const std::string message = error.display();
    host_logger()->warn("{}{}", what, message);
    inner_->emit(HostEvent::CaptureFailed{message});
    conn_->close(core::kCloseCaptureFailed.code, core::kCloseCaptureFailed.reason);
    done_ = true;
  }

  // A viewport waits and no refit runs: only then may one start.
  bool refit_wanted() const { return pending_viewport_.has_value() && !refitting_; }

  // Queues a `RefitDue` at the current deadline, replacing any earlier wait.
  void arm_refit_timer() {
    if (!refit_wanted()) return;
    timer_.expires_at(refit_deadline_);
    timer_.async_wait([shared = shared_](const asio::error_code& ec) {
      if (!ec) shared->post(RefitDue{});
    });
  }

  void start_refit() {
    const core::Viewport viewport = *pending_viewport_;
    pending_viewport_.reset();
    refitting_ = true;
    asio::co_spawn(executor_, refit(inner_, shared_, std::move(source_), viewport), asio::detached);
  }

  const std::uint64_t session_id_;
  asio::any_io_executor executor_;  // the connection's strand
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<SessionState> shared_;
  std::unique_ptr<VideoSource> source_;
  asio::steady_timer& timer_;
  bool paused_ = false;
  bool refitting_ = false;
  bool done_ = false;
  std::optional<core::Viewport> pending_viewport_;
  Clock::time_point refit_deadline_;
};

}  // namespace

asio::awaitable<Result<void>> run_session(std::shared_ptr<Inner> inner, std::shared_ptr<Connection> conn,
                                          core::transport::BidiStream control, core::ClientHello hello,
                                          std::uint64_t revocations_before) {
  const auto executor = co_await asio::this_coro::executor;
  const auto log = host_logger();
  log->debug("admitted {} ({}) from {}", core::printable_text(hello.device_name),
             core::printable_text(hello.device_id), core::transport::format_address(conn->peer_address()));

  // The running session, if any, is replaced now, before this device's source
  // is made: its input stops at once, and its source (a fitted display among
  // others, of which only one exists at a time) is put back while this one
  // is made. It ends without announcing its end; should this device then be
  // turned away, the end is announced here.
  std::optional<ActiveSession> replaced;
  {
    std::lock_guard lock(inner->session_lock);
    replaced = std::exchange(inner->session, std::nullopt);
  }
  if (replaced) {
    inner->input->cut(replaced->id);
    replaced->connection->close(core::kCloseReplaced.code, core::kCloseReplaced.reason);
  }
  const auto turned_away = [&] {
    if (replaced) inner->emit(HostEvent::SessionEnded{});
  };

  // 1. The device's media (its source and its input poster), made on a
  // blocking thread.
  auto make = [factory = inner->source_factory, viewport = hello.viewport]() -> Result<SessionMedia> {
    if (!factory) return fail(Error("no video source is configured"));
    return factory(viewport);
  };
  auto made = co_await core::run_blocking(inner->blocking, std::move(make), Deadline::max());
  if (!made) {
    turned_away();
    co_return fail(std::move(made).error());
  }
  if (!*made || !**made || !(***made).source) {
    const std::string message = !*made      ? std::string("video source creation abandoned")
                                : !**made   ? (**made).error().display()
                                            : std::string("no video source was made");
    log->warn("capture unavailable: {}", message);
    turned_away();
    inner->emit(HostEvent::CaptureFailed{message});
    co_return co_await deny(*inner, *control.writer, *conn, core::DenyReason::CaptureUnavailable);
  }
  std::unique_ptr<VideoSource> source = std::move((***made).source);
  std::shared_ptr<EventPoster> poster = std::move((***made).poster);

  // 2. Frame delivery, running from now on.
  auto shared = std::make_shared<SessionState>(executor);
  FrameDelivery delivery(executor, [weak = std::weak_ptr<SessionState>(shared)] {
    if (auto s = weak.lock()) s->request_keyframe();
  });
  spawn_abortable(executor, shared->sender_abort,
                  send_frames(conn, delivery.queue, delivery.gate, delivery.request_keyframe));
  auto abort_sender = [&] {
    shared->sender_abort->emit(asio::cancellation_type::terminal);
    delivery.queue->close();
  };
  // The one way out for a session that was set up but is not served: its
  // frames stop, a session it replaced is announced as ended, and its source
  // is stopped.
  auto abandon = [&](std::unique_ptr<VideoSource> held) {
    abort_sender();
    turned_away();
    return stop_source(*inner, std::move(held));
  };

  // 3. Start the capture within the capture timeout. A start that overruns
  // finishes on its own thread and its source is released there.
  struct Started {
    std::unique_ptr<VideoSource> source;
    Result<void> result;
  };
  // A capture that fails later ends the session through its queue.
  source->set_failure_sink([weak = std::weak_ptr<SessionState>(shared)](Error error) {
    if (auto s = weak.lock()) s->post(CaptureLost{std::move(error)});
  });
  auto start = [source = std::move(source), sink = delivery.sink]() mutable -> Started {
    Result<void> result = source->start(sink);
    if (!result) source.reset();
    return Started{std::move(source), std::move(result)};
  };
  auto started =
      co_await core::run_blocking(inner->blocking, std::move(start), after(inner->capture_timeout));
  std::optional<Error> start_error;
  if (!started) {
    start_error = std::move(started).error();
  } else if (!*started) {
    start_error = timed_out("capture did not start in time", inner->capture_timeout);
  } else if (!(*started)->result) {
    start_error = (*started)->result.error();
  }
  if (start_error) {
    abort_sender();
    const std::string message = start_error->display();
    log->warn("failed to start capture: {}", message);
    turned_away();
    inner->emit(HostEvent::CaptureFailed{message});
    co_return co_await deny(*inner, *control.writer, *conn, core::DenyReason::CaptureUnavailable);
  }
  source = std::move((*started)->source);

  // 4, 5. Welcome the device.
  const auto [width, height] = source->video_size();
  const HostMessage welcome = HostMessage::Welcome{inner->host_name, width, height, inner->reachable()};
  auto welcomed = co_await core::write_message<HostMessage>(*control.writer, welcome);
  if (!welcomed) {
    auto abandoned = co_await abandon(std::move(source));
    if (!abandoned) co_return abandoned;
    co_return fail(core::to_error(welcomed.error()));
  }

  // 6, 7. Register as the one active session.
  const std::uint64_t session_id = inner->next_id.fetch_add(1);
  // A session admitted meanwhile is replaced in turn.
  std::optional<ActiveSession> overtaken;
  bool revoked_meanwhile = false;
  {
    std::lock_guard lock(inner->session_lock);
    revoked_meanwhile = inner->revocations != revocations_before;
    if (!revoked_meanwhile) overtaken = std::exchange(inner->session, ActiveSession{conn, session_id});
  }
  if (revoked_meanwhile) {
    // A device was revoked while this one was verified and set up, perhaps
    // this very one: it is disconnected as a revoked device's session is (a
    // device that was not the one revoked connects again).
    log->info("{} disconnected: a device was revoked while it was admitted",
              core::printable_text(hello.device_name));
    conn->close(core::kCloseDisconnectedByHost.code, core::kCloseDisconnectedByHost.reason);
    co_return co_await abandon(std::move(source));
  }
  if (overtaken) {
    inner->input->cut(overtaken->id);
    overtaken->connection->close(core::kCloseReplaced.code, core::kCloseReplaced.reason);
  }
  // Its input goes to its own poster from now on, and to none after its end.
  inner->input->attach(session_id, std::move(poster));
  inner->emit(HostEvent::SessionStarted{hello.device_name});
  log->info("session {} started for {}", session_id, core::printable_text(hello.device_name));

  // 8, 9. Serve the control stream.
  spawn_abortable(executor, shared->reader_abort, read_control(control.reader, shared));
  spawn_abortable(executor, shared->watch_abort, watch_silence(inner, conn, session_id));
  asio::steady_timer timer(executor);
  SessionLoop loop(executor, inner, conn, shared, std::move(source), timer, session_id);
  co_await loop.run();

  // The end: first the input (nothing this device pressed stays down, and no
  // key repeats while the rest takes its time), then the reader, the
  // registration, the refit, the frames and the source, in that order.
  inner->input->forget(session_id);
  shared->watch_abort->emit(asio::cancellation_type::terminal);
  shared->reader_abort->emit(asio::cancellation_type::terminal);
  shared->events.close();
  {
    std::lock_guard lock(inner->session_lock);
    if (inner->session && inner->session->id == session_id) {
      inner->session.reset();
      inner->emit(HostEvent::SessionEnded{});
    }
  }
  timer.cancel();
  shared->over = true;  // a refit still running releases its source itself
  abort_sender();
  // A refit that finished after the loop's end left its source behind.
  std::unique_ptr<VideoSource> last = loop.take_source();
  if (shared->refit_result) {
    if (!last) last = std::move(shared->refit_result->source);
    shared->refit_result.reset();
  }
  auto stopped = co_await stop_source(*inner, std::move(last));
  if (!stopped) co_return fail(std::move(stopped).error());
  log->info("session {} ended", session_id);
  co_return Result<void>();
}

}  // namespace corvel::host::detail
