// The device side of a session, as a command-line client runs it: pair from a
// link or present the stored secret, wait for `Welcome`, receive and check
// frames (one per unidirectional stream), play a script of messages, and sum
// it all up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "corvel/core/wire/protocol.hpp"
#include "device/script.hpp"
#include "device/summary.hpp"

namespace corvel::device {

struct Options {
  enum class Mode { Pair, Connect };
  Mode mode = Mode::Connect;
  std::string link;                                // pair: the pairing link
  asio::ip::udp::endpoint remote;                  // the host's address (never taken from the link)
  std::filesystem::path state_path;                // the state file
  std::optional<std::string> device_name;          // default: the stored name, else "corvel-device"
  std::optional<core::Viewport> viewport;          // sent in `Hello`
  std::vector<ScriptStep> script;                  // played from `Welcome` on
  std::chrono::milliseconds duration{10'000};      // session length after `Welcome`
  std::optional<std::filesystem::path> out;        // Annex-B file of the valid frames
  std::optional<std::uint64_t> stop_stream_after;  // stop the N-th frame stream (1-based)
  bool no_read = false;                            // never accept or read frame streams

  std::chrono::milliseconds connect_timeout{10'000};    // handshake and control stream
  std::chrono::milliseconds approval_timeout{130'000};  // pairing: until `Paired` or `Denied`
  std::chrono::milliseconds welcome_timeout{20'000};    // until `Welcome` (after `Paired` when pairing)
  std::chrono::milliseconds frame_timeout{5'000};       // one frame stream, from its acceptance
  std::chrono::milliseconds close_timeout{3'000};       // for the host to close after we end
  std::chrono::milliseconds progress_interval{1'000};
};

// Where the client reports while it runs.
struct Reporter {
  std::function<void(std::string_view code)> confirmation_code;  // as soon as it arrives
  std::function<void(std::string_view line)> progress;           // about once a second, and warnings
};

// The device name used when neither the options nor the state give one.
inline constexpr std::string_view kDefaultDeviceName = "corvel-device";

// Runs one client session to its end. Every wait is bounded by the options'
// limits. Run it on a strand (or a one-thread io_context): the tasks it spawns
// share its state.
asio::awaitable<Summary> run_client(const Options& options, const Reporter& reporter);

}  // namespace corvel::device
