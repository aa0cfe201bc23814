// The viewer's side of the network, on its own thread ("corvel-network"):
// pairs from a link or presents the stored secret, waits for `Welcome`,
// receives frames in the order of their streams, sends what the window
// queues, and reconnects with back-off when the connection drops (never
// after `Denied`, nor when the host's user ended the session or another
// session replaced this one). The window learns what happens through events
// it takes from `take_events`; `wake` tells it there are some.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "corvel/core/error.hpp"
#include "corvel/core/wire/protocol.hpp"

namespace corvel::viewer {

struct LinkOptions {
  bool pair = false;
  std::string link;                              // pair: the pairing link
  std::vector<asio::ip::udp::endpoint> connect;  // dialled first; when pairing, instead of the link's
  std::filesystem::path data_dir;                // the host store's folder
  std::optional<std::string> host;               // connect: which stored host
  // The name the host shows for this computer: given with --name, it is used
  // (and kept) even for a host paired before; else a host paired before keeps
  // the name it knows and a new pairing takes `default_device_name()`.
  std::optional<std::string> device_name;
  std::optional<core::Viewport> viewport;        // the first hello's

  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds approval_timeout{130'000};
  std::chrono::milliseconds welcome_timeout{20'000};
  std::chrono::milliseconds frame_timeout{5'000};
  std::chrono::milliseconds first_backoff{500};
  std::chrono::milliseconds max_backoff{8'000};
};

// What the window hears from the link.
struct LinkEvent {
  struct Status {  // for the title and the log
    std::string text;
  };
  struct Code {  // pairing: show these six digits until the host's user answers
    std::string code;
  };
  struct Welcomed {
    std::string host_name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Frame {
    core::VideoFrame frame;
    std::size_t size = 0;
    std::optional<std::chrono::nanoseconds> rtt;  // the connection's round-trip estimate on arrival
  };
  struct FramesLost {  // streams that did not bring a whole frame, or frames dropped unread
    std::uint64_t count = 0;
  };
  struct Ended {  // the connection ended; `retrying`: a reconnect follows
    // What it means for the person at the window.
    enum class Why {
      Lost,          // the connection dropped or failed (retried, or a local failure)
      LinkUsed,      // the pairing link expired or was used
      Revoked,       // the host no longer knows this device
      Declined,      // the host's user declined the pairing
      Unanswered,    // nobody answered the pairing on the host in time
      OtherVersion,  // the host speaks another protocol version
      EndedByHost,   // the host's user ended the session
      Replaced,      // another session took this one's place
    };
    std::string reason;  // technical, for the log and standard output
    bool retrying = false;
    Why why = Why::Lost;
    std::string host_name;  // the host's name as this viewer knows it
  };
  std::variant<Status, Code, Welcomed, Frame, FramesLost, Ended> value;
};

// The name a new pairing gives this computer: its own name (the pretty host
// name, else the kernel's), else "corvel-viewer".
std::string default_device_name();

class Link {
 public:
  // At most this many frames wait for the window; older ones are dropped
  // (the decoder then sees the gap and asks for a keyframe).
  static constexpr std::size_t kMaxWaitingFrames = 8;

  Link(LinkOptions options, std::function<void()> wake);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts the network thread.
  core::Result<void> start();
  // Queues a message for the current session (from any thread); dropped when
  // no session runs.
  void send(core::ClientMessage message);
  // Remembers the viewport for later hellos and sends it as `SetViewport`.
  void set_viewport(core::Viewport viewport);
  std::vector<LinkEvent> take_events();
  // Ends the session (closing the connection with code 0) and the thread;
  // returns within about a second.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace corvel::viewer
