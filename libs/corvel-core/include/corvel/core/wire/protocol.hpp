// The messages that travel between the host and a device, their compact binary
// encoding, the length-prefixed framing of the control stream (as a sans-I/O
// reader and writer; the asynchronous versions are in framing.hpp) and the
// layout of one encoded video frame on its own stream.
//
// Encoding: a value is its fields' encodings concatenated in declaration order.
// Unsigned integers and lengths are LEB128; a bool is one byte 00/01; an f32 is
// its four IEEE-754 bytes, little-endian; a text or byte sequence is its length
// then its bytes; an optional is 00, or 01 and the value; an enumeration is its
// variant index, then the variant's content.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "corvel/core/bytes.hpp"
#include "corvel/core/error.hpp"

namespace corvel::core {

// The only protocol version this code speaks; `ClientHello::protocol_version`.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// The largest control-message body, not counting its 4-byte prefix.
inline constexpr std::size_t MAX_MESSAGE_LEN = 65'536;
// The largest content of one video stream: prefix, header and payload.
inline constexpr std::size_t MAX_FRAME_LEN = 16'777'216;

namespace detail {
// Shared shape of the tagged unions below: `value` holds one of `Alternatives`,
// and any alternative converts implicitly into the union, so that call sites
// read `HostMessage msg = HostMessage::Denied{DenyReason::Rejected};`. `Self`
// only keeps the bases of different unions distinct types.
template <class Self, class... Alternatives>
struct Union {
  using Value = std::variant<Alternatives...>;
  Value value;

  Union() = default;
  template <class T>
  requires(std::same_as<std::remove_cvref_t<T>, Alternatives> || ...) Union(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT(google-explicit-constructor)

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  // The alternative `T`, or null when the value holds another one.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&value);
  }
  std::size_t index() const noexcept { return value.index(); }

  bool operator==(const Union&) const = default;
};
}  // namespace detail

// Pointer buttons, by wire index.
enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

// Why the host refuses a device, by wire index.
enum class DenyReason : std::uint8_t {
  UnsupportedVersion = 0,  // `protocol_version` is not `PROTOCOL_VERSION`
  InvalidToken = 1,        // the pairing token is unknown, used or expired
  UnknownDevice = 2,       // no paired device has this id and secret
  Rejected = 3,            // the user declined, or the request was dropped
  TimedOut = 4,            // the user did not answer in time
  CaptureUnavailable = 5,  // the video source could not be created or started
};

// The variant's name ("Rejected"), for logs.
std::string_view to_string(DenyReason reason) noexcept;
std::string_view to_string(MouseButton button) noexcept;

// A device's display geometry, in the units the video source sizes from.
struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Viewport&) const = default;
};

// The alternatives of the unions below, one struct per variant, named as the
// variant. Use them through their union: `InputEvent::Key`, `HostMessage::Welcome`.
namespace wire {

// `Credential`:
struct Pair {
  std::string token;  // the one-time token from a pairing link
  bool operator==(const Pair&) const = default;
};
struct Secret {
  std::string secret;  // the device secret issued at pairing
  bool operator==(const Secret&) const = default;
};

// `InputEvent`:
struct Key {
  std::uint16_t usage = 0;  // USB HID keyboard usage
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct Consumer {
  std::uint16_t usage = 0;  // USB HID consumer-control usage
  bool down = false;
  bool operator==(const Consumer&) const = default;
};
struct PointerMove {
  float x = 0;  // a relative motion in points, y downwards
  float y = 0;
  bool operator==(const PointerMove&) const = default;
};
struct Button {
  MouseButton button = MouseButton::Left;
  bool down = false;
  bool operator==(const Button&) const = default;
};
struct Scroll {
  float dx = 0;  // scroll amounts in pixels
  float dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct ReleaseAll {
  bool operator==(const ReleaseAll&) const = default;
};

}  // namespace wire

// How a device proves itself in its `ClientHello`.
struct Credential : detail::Union<Credential, wire::Pair, wire::Secret> {
  using Pair = wire::Pair;
  using Secret = wire::Secret;
  using Union::Union;
  bool operator==(const Credential&) const = default;
};

struct ClientHello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string device_id;    // the device's stable identifier
  std::string device_name;  // its display name, shown on the host
  Credential credential;
  std::optional<Viewport> viewport;  // present when it wants a fitted display
  bool operator==(const ClientHello&) const = default;
};

// One input event from the device.
struct InputEvent : detail::Union<InputEvent, wire::Key, wire::Consumer, wire::PointerMove, wire::Button,
                                  wire::Scroll, wire::ReleaseAll> {
  using Key = wire::Key;
  using Consumer = wire::Consumer;
  using PointerMove = wire::PointerMove;
  using Button = wire::Button;
  using Scroll = wire::Scroll;
  using ReleaseAll = wire::ReleaseAll;  // let go of every held key and button
  using Union::Union;
  bool operator==(const InputEvent&) const = default;
};

namespace wire {

// `ClientMessage`:
struct Hello {
  ClientHello hello;
  bool operator==(const Hello&) const = default;
};
struct Input {
  InputEvent event;
  bool operator==(const Input&) const = default;
};
struct RequestKeyframe {
  bool operator==(const RequestKeyframe&) const = default;
};
struct SetPaused {
  bool paused = false;  // true pauses the stream, false resumes it
  bool operator==(const SetPaused&) const = default;
};
struct SetViewport {
  Viewport viewport;
  bool operator==(const SetViewport&) const = default;
};

// `HostMessage`:
struct ConfirmationCode {
  std::string code;  // the six digits both screens show
  bool operator==(const ConfirmationCode&) const = default;
};
struct Paired {
  std::string secret;  // the device's new secret, 64 lower-case hex digits
  bool operator==(const Paired&) const = default;
};
struct Denied {
  DenyReason reason = DenyReason::Rejected;
  bool operator==(const Denied&) const = default;
};
struct Welcome {
  std::string host_name;
  std::uint32_t width = 0;  // size of the frames that follow
  std::uint32_t height = 0;
  std::vector<std::string> addresses;  // reachable IPv4 addresses, best first
  bool operator==(const Welcome&) const = default;
};

}  // namespace wire

// What a device sends on the control stream; a `Hello` first.
struct ClientMessage : detail::Union<ClientMessage, wire::Hello, wire::Input, wire::RequestKeyframe,
                                     wire::SetPaused, wire::SetViewport> {
  using Hello = wire::Hello;
  using Input = wire::Input;
  using RequestKeyframe = wire::RequestKeyframe;
  using SetPaused = wire::SetPaused;
  using SetViewport = wire::SetViewport;
  using Union::Union;
  bool operator==(const ClientMessage&) const = default;
};

// What the host sends on the control stream.
struct HostMessage
    : detail::Union<HostMessage, wire::ConfirmationCode, wire::Paired, wire::Denied, wire::Welcome> {
  using ConfirmationCode = wire::ConfirmationCode;
  using Paired = wire::Paired;
  using Denied = wire::Denied;
  using Welcome = wire::Welcome;  // admits the device to a streaming session
  using Union::Union;
  bool operator==(const HostMessage&) const = default;
};

struct FrameHeader {
  std::uint64_t sequence = 0;      // counts from 0 within one capture
  std::uint64_t timestamp_us = 0;  // since the capture started
  bool keyframe = false;           // the payload decodes on its own (IDR)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> sps;  // H.264 parameter sets, empty unless keyframe
  std::vector<std::uint8_t> pps;
  bool operator==(const FrameHeader&) const = default;
};

// One encoded video frame; `data` is the access unit. Never encoded as one
// value: `encode_frame` writes the header and the payload separately.
struct VideoFrame {
  FrameHeader header;
  std::vector<std::uint8_t> data;
  bool operator==(const VideoFrame&) const = default;
};

// Why bytes are not a valid encoding. Encoding reports `InvalidUtf8` too: a
// `std::string` may hold bytes that no peer could decode as text.
enum class DecodeError : std::uint8_t {
  UnexpectedEnd,   // "unexpected end of input"
  BadVarint,       // "bad variable-length integer"
  BadBool,         // "bool byte is neither 00 nor 01"
  BadOption,       // "option byte is neither 00 nor 01"
  UnknownVariant,  // "unknown variant index"
  InvalidUtf8,     // "text is not valid UTF-8"
};

std::string_view to_string(DecodeError error) noexcept;
inline Error to_error(DecodeError error) { return Error(std::string(to_string(error))); }

// The error of framing and frame encoding.
struct CodecError {
  struct TooLarge {
    std::uint64_t size;  // the offending size in bytes
  };
  struct Io {
    Error error;  // the stream's own error
  };
  struct Decode {
    DecodeError error;
  };

  std::variant<TooLarge, Io, Decode> value;

  CodecError(TooLarge e) : value(e) {}       // NOLINT(google-explicit-constructor)
  CodecError(Io e) : value(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  CodecError(Decode e) : value(e) {}         // NOLINT(google-explicit-constructor)

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // "message of {size} bytes exceeds the limit", "i/o: {error}" or
  // "malformed message: {error}".
  std::string text() const;
};

// The error whose full display is `text()`: "i/o" or "malformed message" with
// the carried error as its cause, or the whole text for `TooLarge`.
Error to_error(const CodecError& error);

// A message type of the control stream.
template <class M>
concept Message = std::same_as<M, ClientMessage> || std::same_as<M, HostMessage>;

// The body encoding of one value. Fails only with `InvalidUtf8`.
Result<std::vector<std::uint8_t>, DecodeError> encode(const ClientMessage& message);
Result<std::vector<std::uint8_t>, DecodeError> encode(const HostMessage& message);
Result<std::vector<std::uint8_t>, DecodeError> encode(const FrameHeader& header);

// Decodes one value of type `T` (`ClientMessage`, `HostMessage` or
// `FrameHeader`) from the start of `bytes`; bytes after it are ignored.
template <class T>
Result<T, DecodeError> decode(std::span<const std::uint8_t> bytes);
template <>
Result<ClientMessage, DecodeError> decode<ClientMessage>(std::span<const std::uint8_t> bytes);
template <>
Result<HostMessage, DecodeError> decode<HostMessage>(std::span<const std::uint8_t> bytes);
template <>
Result<FrameHeader, DecodeError> decode<FrameHeader>(std::span<const std::uint8_t> bytes);

// One control message as it goes on the stream: its body length as 4 bytes,
// big-endian, then the body, in one buffer. `TooLarge` (body size) when the
// body exceeds `MAX_MESSAGE_LEN`, `Decode` when the message cannot be encoded.
Result<std::vector<std::uint8_t>, CodecError> frame_message(const ClientMessage& message);
Result<std::vector<std::uint8_t>, CodecError> frame_message(const HostMessage& message);

// The complete content of one video stream: the header length as 4 bytes,
// big-endian, the header, then the payload unchanged. Allocates once, at the
// final size. `TooLarge` (total size) beyond `MAX_FRAME_LEN`.
Result<std::vector<std::uint8_t>, CodecError> encode_frame(const VideoFrame& frame);

// The reverse of `encode_frame`, for the receiving side: `TooLarge` beyond
// `MAX_FRAME_LEN`, `Decode` when the prefix or header is malformed or the
// announced header does not fit.
Result<VideoFrame, CodecError> decode_frame(std::span<const std::uint8_t> content);

// Reads framed messages of type `M` from a byte stream without doing any I/O
// itself: the caller reads into `buffer()`, reports the count with `commit`,
// and reports the end of the stream with `end_of_stream`. It never asks for a
// byte beyond the current message, so a stream can be handed on between
// messages, and never holds more than 4 + `MAX_MESSAGE_LEN` bytes.
template <Message M>
class MessageReader {
 public:
  // A message, "none" (the stream ended before a message began) or an error.
  using Outcome = Result<std::optional<M>, CodecError>;

  // Where the next bytes go: exactly what the prefix or body still lacks,
  // never empty.
  std::span<std::uint8_t> buffer() noexcept {
    if (in_prefix()) return std::span(prefix_).subspan(filled_);
    return std::span(body_).subspan(filled_);
  }

  // Records that the first `count` bytes of `buffer()` were filled. Returns the
  // outcome once the message is complete (decoded or `Decode`) or its prefix
  // announces more than `MAX_MESSAGE_LEN` (`TooLarge`, nothing more is asked
  // for); nothing while bytes are still missing. After an outcome the reader
  // starts on the next message.
  std::optional<Outcome> commit(std::size_t count) {
    filled_ += count;
    if (in_prefix()) {
      if (filled_ < prefix_.size()) return std::nullopt;
      const std::uint32_t length = load_be32(prefix_);
      if (length > MAX_MESSAGE_LEN) {
        reset();
        return Outcome(fail(CodecError(CodecError::TooLarge{length})));
      }
      body_.resize(length);
      reading_body_ = true;
      filled_ = 0;
      if (length != 0) return std::nullopt;
    } else if (filled_ < body_.size()) {
      return std::nullopt;
    }
    auto message = decode<M>(body_);
    reset();
    if (!message) return Outcome(fail(CodecError(CodecError::Decode{message.error()})));
    return Outcome(std::optional<M>(std::move(*message)));
  }

  // Copies from the front of `data` as many bytes as the current message
  // needs and drops them from `data`. The outcome as for `commit`.
  std::optional<Outcome> feed(std::span<const std::uint8_t>& data) {
    const std::span<std::uint8_t> into = buffer();
    const std::size_t count = into.size() < data.size() ? into.size() : data.size();
    std::copy_n(data.data(), count, into.data());
    data = data.subspan(count);
    return commit(count);
  }

  // The stream ended: "none" before or inside a prefix, `Io` inside a body.
  Outcome end_of_stream() {
    const bool inside_body = reading_body_;
    reset();
    if (inside_body) return fail(CodecError(CodecError::Io{Error("stream ended inside a message")}));
    return std::optional<M>();
  }

 private:
  bool in_prefix() const noexcept { return !reading_body_; }
  void reset() noexcept {
    reading_body_ = false;
    filled_ = 0;
    body_.clear();
  }

  std::array<std::uint8_t, 4> prefix_{};
  std::vector<std::uint8_t> body_;
  std::size_t filled_ = 0;
  bool reading_body_ = false;
};

}  // namespace corvel::core

template <>
struct fmt::formatter<corvel::core::CodecError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const corvel::core::CodecError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
