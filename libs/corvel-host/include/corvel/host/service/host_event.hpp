// What the host service reports to a shell or front-end, and the handle that
// keeps a subscription to those reports alive. Free of Asio, so that a
// desktop shell can include it as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvel::host {

// What the host reports to the shell.
struct HostEvent {
  // A device presented a valid pairing token and waits for the user's answer.
  struct PairRequest {
    std::uint64_t request_id = 0;
    std::string device_name;
    std::string code;  // the six digits the device shows too
    bool operator==(const PairRequest&) const = default;
  };
  // The wait for that answer is over, however it ended.
  struct PairRequestEnded {
    std::uint64_t request_id = 0;
    bool operator==(const PairRequestEnded&) const = default;
  };
  // A device was admitted and its session registered.
  struct SessionStarted {
    std::string device_name;
    bool operator==(const SessionStarted&) const = default;
  };
  // The registered session ended.
  struct SessionEnded {
    bool operator==(const SessionEnded&) const = default;
  };
  // The video source could not be created, started or refitted.
  struct CaptureFailed {
    std::string message;
    bool operator==(const CaptureFailed&) const = default;
  };

  using Value = std::variant<PairRequest, PairRequestEnded, SessionStarted, SessionEnded, CaptureFailed>;
  Value value;

  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, HostEvent>)HostEvent(T&& event)
      : value(std::forward<T>(event)) {}  // NOLINT(google-explicit-constructor)

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  bool operator==(const HostEvent&) const = default;
};

// The type name the window knows the event by: "pairRequest",
// "pairRequestEnded", "sessionStarted", "sessionEnded", "captureFailed".
std::string_view type_name(const HostEvent& event) noexcept;

// Receives host events.
using HostEventHandler = std::function<void(const HostEvent&)>;

// Keeps one event subscription alive: destroying or resetting it ends the
// subscription. Once `reset` (or the destructor) returns, the handler is not
// running and is never called again; called from inside the handler itself,
// it returns at once and the handler is not called again after it returns.
// Move-only; a default-constructed one holds nothing.
class Subscription {
 public:
  Subscription() = default;
  // `cancel` ends the subscription, with the guarantee above; it is called
  // exactly once.
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  bool active() const noexcept { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace corvel::host
