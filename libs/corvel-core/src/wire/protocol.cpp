#include "corvel/core/wire/protocol.hpp"

#include <bit>
#include <cstring>

namespace corvel::core {

std::string_view to_string(DenyReason reason) noexcept {
  switch (reason) {
    case DenyReason::UnsupportedVersion: return "UnsupportedVersion";
    case DenyReason::InvalidToken: return "InvalidToken";
    case DenyReason::UnknownDevice: return "UnknownDevice";
    case DenyReason::Rejected: return "Rejected";
    case DenyReason::TimedOut: return "TimedOut";
    case DenyReason::CaptureUnavailable: return "CaptureUnavailable";
  }
  return "unknown deny reason";
}

std::string_view to_string(MouseButton button) noexcept {
  switch (button) {
    case MouseButton::Left: return "Left";
    case MouseButton::Right: return "Right";
    case MouseButton::Middle: return "Middle";
  }
  return "unknown button";
}

std::string_view to_string(DecodeError error) noexcept {
  switch (error) {
    case DecodeError::UnexpectedEnd: return "unexpected end of input";
    case DecodeError::BadVarint: return "bad variable-length integer";
    case DecodeError::BadBool: return "bool byte is neither 00 nor 01";
    case DecodeError::BadOption: return "option byte is neither 00 nor 01";
    case DecodeError::UnknownVariant: return "unknown variant index";
    case DecodeError::InvalidUtf8: return "text is not valid UTF-8";
  }
  return "unknown decode error";
}

std::string CodecError::text() const {
  if (const auto* e = get_if<TooLarge>()) return fmt::format("message of {} bytes exceeds the limit", e->size);
  if (const auto* e = get_if<Io>()) return "i/o: " + e->error.display();
  return fmt::format("malformed message: {}", to_string(std::get<Decode>(value).error));
}

Error to_error(const CodecError& error) {
  // "i/o" and "malformed message" over the carried error, so that the full
  // display reads exactly as `text()` without repeating the carried text.
  if (const auto* e = error.get_if<CodecError::Io>()) return Error("i/o", e->error);
  if (const auto* e = error.get_if<CodecError::Decode>()) return Error("malformed message", to_error(e->error));
  return Error(error.text());
}

namespace {

// Whether `text` is well-formed UTF-8: no over-long forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p != end) {
    // Eight ASCII bytes at a time: texts on the wire are mostly ASCII.
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, sizeof chunk);
      if ((chunk & 0x8080808080808080U) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The allowed range of the second byte depends on the lead byte; every
    // later byte is a plain continuation byte 80..BF.
    std::ptrdiff_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // over-long below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // over-long below U+10000
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;  // a continuation byte, C0/C1 or F5..FF
    }
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::ptrdiff_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

// ---- Encoding -------------------------------------------------------------
//
// Every value is encoded twice over the same code: once into a `Measure`, which
// counts the bytes and checks texts, then into a `Fill` over a buffer of
// exactly that size. So each encoding allocates once.

class Measure {
 public:
  void put(std::uint8_t) noexcept { ++size_; }
  void put(const std::uint8_t*, std::size_t count) noexcept { size_ += count; }
  void check_text(std::string_view text) noexcept {
    if (!valid_utf8(text)) valid_ = false;
  }
  std::size_t size() const noexcept { return size_; }
  bool valid() const noexcept { return valid_; }

 private:
  std::size_t size_ = 0;
  bool valid_ = true;
};

class Fill {
 public:
  explicit Fill(std::uint8_t* out) noexcept : out_(out) {}
  void put(std::uint8_t byte) noexcept { *out_++ = byte; }
  void put(const std::uint8_t* bytes, std::size_t count) noexcept {
    if (count != 0) std::memcpy(out_, bytes, count);
    out_ += count;
  }
  void check_text(std::string_view) noexcept {}

 private:
  std::uint8_t* out_;
};

template <class Sink>
void put_varint(Sink& sink, std::uint64_t value) {
  while (value >= 0x80) {
    sink.put(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  sink.put(static_cast<std::uint8_t>(value));
}

template <class Sink>
void put_bool(Sink& sink, bool value) {
  sink.put(value ? std::uint8_t{1} : std::uint8_t{0});
}

template <class Sink>
void put_f32(Sink& sink, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) sink.put(static_cast<std::uint8_t>(bits >> shift));
}

template <class Sink>
void put_bytes(Sink& sink, std::span<const std::uint8_t> bytes) {
  put_varint(sink, bytes.size());
  sink.put(bytes.data(), bytes.size());
}

template <class Sink>
void put_text(Sink& sink, std::string_view text) {
  sink.check_text(text);
  put_bytes(sink, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <class Sink>
void put(Sink& sink, const Viewport& v) {
  put_varint(sink, v.width);
  put_varint(sink, v.height);
}

template <class Sink>
void put(Sink& sink, const Credential& c) {
  put_varint(sink, c.index());
  if (const auto* pair = c.get_if<Credential::Pair>()) {
    put_text(sink, pair->token);
  } else {
    put_text(sink, std::get<Credential::Secret>(c.value).secret);
  }
}

template <class Sink>
void put(Sink& sink, const ClientHello& h) {
  put_varint(sink, h.protocol_version);
  put_text(sink, h.device_id);
  put_text(sink, h.device_name);
  put(sink, h.credential);
  put_bool(sink, h.viewport.has_value());
  if (h.viewport) put(sink, *h.viewport);
}

template <class Sink>
void put(Sink& sink, const InputEvent& e) {
  put_varint(sink, e.index());
  if (const auto* key = e.get_if<InputEvent::Key>()) {
    put_varint(sink, key->usage);
    put_bool(sink, key->down);
  } else if (const auto* consumer = e.get_if<InputEvent::Consumer>()) {
    put_varint(sink, consumer->usage);
    put_bool(sink, consumer->down);
  } else if (const auto* move = e.get_if<InputEvent::PointerMove>()) {
    put_f32(sink, move->x);
    put_f32(sink, move->y);
  } else if (const auto* button = e.get_if<InputEvent::Button>()) {
    put_varint(sink, static_cast<std::uint8_t>(button->button));
    put_bool(sink, button->down);
  } else if (const auto* scroll = e.get_if<InputEvent::Scroll>()) {
    put_f32(sink, scroll->dx);
    put_f32(sink, scroll->dy);
  }
}

template <class Sink>
void put(Sink& sink, const ClientMessage& m) {
  put_varint(sink, m.index());
  if (const auto* hello = m.get_if<ClientMessage::Hello>()) {
    put(sink, hello->hello);
  } else if (const auto* input = m.get_if<ClientMessage::Input>()) {
    put(sink, input->event);
  } else if (const auto* paused = m.get_if<ClientMessage::SetPaused>()) {
    put_bool(sink, paused->paused);
  } else if (const auto* viewport = m.get_if<ClientMessage::SetViewport>()) {
    put(sink, viewport->viewport);
  }
}

template <class Sink>
void put(Sink& sink, const HostMessage& m) {
  put_varint(sink, m.index());
  if (const auto* code = m.get_if<HostMessage::ConfirmationCode>()) {
    put_text(sink, code->code);
  } else if (const auto* paired = m.get_if<HostMessage::Paired>()) {
    put_text(sink, paired->secret);
  } else if (const auto* denied = m.get_if<HostMessage::Denied>()) {
    put_varint(sink, static_cast<std::uint8_t>(denied->reason));
  } else if (const auto* welcome = m.get_if<HostMessage::Welcome>()) {
    put_text(sink, welcome->host_name);
    put_varint(sink, welcome->width);
    put_varint(sink, welcome->height);
    put_varint(sink, welcome->addresses.size());
    for (const std::string& address : welcome->addresses) put_text(sink, address);
  }
}

template <class Sink>
void put(Sink& sink, const FrameHeader& h) {
  put_varint(sink, h.sequence);
  put_varint(sink, h.timestamp_us);
  put_bool(sink, h.keyframe);
  put_varint(sink, h.width);
  put_varint(sink, h.height);
  put_bytes(sink, h.sps);
  put_bytes(sink, h.pps);
}

// The encoded size of `value`, or `InvalidUtf8`.
template <class T>
Result<std::size_t, DecodeError> measure(const T& value) {
  Measure m;
  put(m, value);
  if (!m.valid()) return fail(DecodeError::InvalidUtf8);
  return m.size();
}

void put_be32(std::uint8_t* out, std::size_t value) noexcept {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

template <class T>
Result<std::vector<std::uint8_t>, DecodeError> encode_value(const T& value) {
  auto size = measure(value);
  if (!size) return fail(size.error());
  std::vector<std::uint8_t> out(*size);
  Fill fill(out.data());
  put(fill, value);
  return out;
}

template <class M>
Result<std::vector<std::uint8_t>, CodecError> frame_value(const M& message) {
  auto size = measure(message);
  if (!size) return fail(CodecError(CodecError::Decode{size.error()}));
  if (*size > MAX_MESSAGE_LEN) return fail(CodecError(CodecError::TooLarge{*size}));
  std::vector<std::uint8_t> out(4 + *size);
  put_be32(out.data(), *size);
  Fill fill(out.data() + 4);
  put(fill, message);
  return out;
}

// ---- Decoding -------------------------------------------------------------

// Reads values from the front of a byte slice. The first error sticks: it
// empties the input, so every later read fails without allocating and the
// decoder reports that first error.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> input) noexcept
      : p_(input.data()), end_(input.data() + input.size()) {}

  bool failed() const noexcept { return failed_; }
  // The first error; meaningful once `failed()`.
  DecodeError error() const noexcept { return error_; }

  std::uint16_t u16() { return static_cast<std::uint16_t>(varint<3, 0x03>()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint<5, 0x0F>()); }
  std::uint64_t u64() { return varint<10, 0x01>(); }

  // A variant index below `count`.
  std::uint32_t index(std::uint32_t count) {
    const std::uint32_t i = u32();
    if (i >= count) fail(DecodeError::UnknownVariant);
    return failed_ ? 0 : i;
  }

  bool boolean() { return flag(DecodeError::BadBool); }
  bool option() { return flag(DecodeError::BadOption); }

  float f32() {
    if (remaining() < 4) {
      fail(DecodeError::UnexpectedEnd);
      return 0;
    }
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{*p_++} << (8 * i);
    return std::bit_cast<float>(bits);
  }

  std::string text() {
    const std::span<const std::uint8_t> raw = span();
    const std::string_view view(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (!valid_utf8(view)) {
      fail(DecodeError::InvalidUtf8);
      return {};
    }
    return std::string(view);
  }

  std::vector<std::uint8_t> bytes() {
    const std::span<const std::uint8_t> raw = span();
    return {raw.begin(), raw.end()};
  }

  // A count of elements that each take at least one byte: larger than what is
  // left means the input cannot hold them, which fails before anything is
  // reserved for them.
  std::size_t count() { return length(); }

  void fail(DecodeError e) noexcept {
    if (!failed_) error_ = e;
    failed_ = true;
    p_ = end_;
  }

 private:
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  // LEB128 of at most `MaxBytes` bytes, the last of which may be at most
  // `LastMax` (bits beyond the type's width are an error; so is a last byte
  // with the continuation bit). Over-long forms within the count are fine.
  template <int MaxBytes, std::uint8_t LastMax>
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < MaxBytes; ++i) {
      if (p_ == end_) {
        fail(DecodeError::UnexpectedEnd);
        return 0;
      }
      const std::uint8_t byte = *p_++;
      if (i == MaxBytes - 1 && byte > LastMax) {
        fail(DecodeError::BadVarint);
        return 0;
      }
      value |= std::uint64_t{byte & 0x7FU} << (7 * i);
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }

  // A length that must fit in what is left.
  std::size_t length() {
    const std::uint64_t n = u64();
    if (n > remaining()) {
      fail(DecodeError::UnexpectedEnd);
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

  std::span<const std::uint8_t> span() {
    const std::size_t n = length();
    const std::span<const std::uint8_t> out(p_, n);
    p_ += n;
    return out;
  }

  bool flag(DecodeError bad) {
    if (p_ == end_) {
      fail(DecodeError::UnexpectedEnd);
      return false;
    }
    const std::uint8_t byte = *p_++;
    if (byte > 1) fail(bad);
    return byte == 1;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  DecodeError error_ = DecodeError::UnexpectedEnd;
  bool failed_ = false;
};

Viewport read_viewport(Decoder& d) {
  Viewport v;
  v.width = d.u32();
  v.height = d.u32();
  return v;
}

Credential read_credential(Decoder& d) {
  if (d.index(2) == 0) return Credential::Pair{d.text()};
  return Credential::Secret{d.text()};
}

ClientHello read_hello(Decoder& d) {
  ClientHello h;
  h.protocol_version = d.u32();
  h.device_id = d.text();
  h.device_name = d.text();
  h.credential = read_credential(d);
  if (d.option()) h.viewport = read_viewport(d);
  return h;
}

InputEvent read_input(Decoder& d) {
  switch (d.index(6)) {
    case 0: {
      InputEvent::Key key;
      key.usage = d.u16();
      key.down = d.boolean();
      return key;
    }
    case 1: {
      InputEvent::Consumer consumer;
      consumer.usage = d.u16();
      consumer.down = d.boolean();
      return consumer;
    }
    case 2: {
      InputEvent::PointerMove move;
      move.x = d.f32();
      move.y = d.f32();
      return move;
    }
    case 3: {
      InputEvent::Button button;
      button.button = static_cast<MouseButton>(d.index(3));
      button.down = d.boolean();
      return button;
    }
    case 4: {
      InputEvent::Scroll scroll;
      scroll.dx = d.f32();
      scroll.dy = d.f32();
      return scroll;
    }
    default:
      return InputEvent::ReleaseAll{};
  }
}

ClientMessage read_client_message(Decoder& d) {
  switch (d.index(5)) {
    case 0: return ClientMessage::Hello{read_hello(d)};
    case 1: return ClientMessage::Input{read_input(d)};
    case 2: return ClientMessage::RequestKeyframe{};
    case 3: return ClientMessage::SetPaused{d.boolean()};
    default: return ClientMessage::SetViewport{read_viewport(d)};
  }
}

HostMessage read_host_message(Decoder& d) {
  switch (d.index(4)) {
    case 0: return HostMessage::ConfirmationCode{d.text()};
    case 1: return HostMessage::Paired{d.text()};
    case 2: return HostMessage::Denied{static_cast<DenyReason>(d.index(6))};
    default: {
      HostMessage::Welcome w;
      w.host_name = d.text();
      w.width = d.u32();
      w.height = d.u32();
      const std::size_t count = d.count();
      w.addresses.reserve(count);
      for (std::size_t i = 0; i < count && !d.failed(); ++i) w.addresses.push_back(d.text());
      return w;
    }
  }
}

FrameHeader read_frame_header(Decoder& d) {
  FrameHeader h;
  h.sequence = d.u64();
  h.timestamp_us = d.u64();
  h.keyframe = d.boolean();
  h.width = d.u32();
  h.height = d.u32();
  h.sps = d.bytes();
  h.pps = d.bytes();
  return h;
}

template <class T, class Read>
Result<T, DecodeError> decode_with(std::span<const std::uint8_t> bytes, Read read) {
  Decoder d(bytes);
  T value = read(d);
  if (d.failed()) return fail(d.error());
  return value;
}

}  // namespace

Result<std::vector<std::uint8_t>, DecodeError> encode(const ClientMessage& message) { return encode_value(message); }
Result<std::vector<std::uint8_t>, DecodeError> encode(const HostMessage& message) { return encode_value(message); }
Result<std::vector<std::uint8_t>, DecodeError> encode(const FrameHeader& header) { return encode_value(header); }

template <>
Result<ClientMessage, DecodeError> decode<ClientMessage>(std::span<const std::uint8_t> bytes) {
  return decode_with<ClientMessage>(bytes, read_client_message);
}
template <>
Result<HostMessage, DecodeError> decode<HostMessage>(std::span<const std::uint8_t> bytes) {
  return decode_with<HostMessage>(bytes, read_host_message);
}
template <>
Result<FrameHeader, DecodeError> decode<FrameHeader>(std::span<const std::uint8_t> bytes) {
  return decode_with<FrameHeader>(bytes, read_frame_header);
}

Result<std::vector<std::uint8_t>, CodecError> frame_message(const ClientMessage& message) {
  return frame_value(message);
}
Result<std::vector<std::uint8_t>, CodecError> frame_message(const HostMessage& message) {
  return frame_value(message);
}

Result<std::vector<std::uint8_t>, CodecError> encode_frame(const VideoFrame& frame) {
  auto header_size = measure(frame.header);
  if (!header_size) return fail(CodecError(CodecError::Decode{header_size.error()}));
  const std::size_t total = 4 + *header_size + frame.data.size();
  if (total > MAX_FRAME_LEN) return fail(CodecError(CodecError::TooLarge{total}));
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.resize(4 + *header_size);
  put_be32(out.data(), *header_size);
  Fill fill(out.data() + 4);
  put(fill, frame.header);
  out.insert(out.end(), frame.data.begin(), frame.data.end());
  return out;
}

Result<VideoFrame, CodecError> decode_frame(std::span<const std::uint8_t> content) {
  if (content.size() > MAX_FRAME_LEN) return fail(CodecError(CodecError::TooLarge{content.size()}));
  if (content.size() < 4) return fail(CodecError(CodecError::Decode{DecodeError::UnexpectedEnd}));
  const std::size_t header_size = (std::size_t{content[0]} << 24) | (std::size_t{content[1]} << 16) |
                                  (std::size_t{content[2]} << 8) | std::size_t{content[3]};
  const std::span<const std::uint8_t> rest = content.subspan(4);
  if (header_size > rest.size()) return fail(CodecError(CodecError::Decode{DecodeError::UnexpectedEnd}));
  auto header = decode<FrameHeader>(rest.first(header_size));
  if (!header) return fail(CodecError(CodecError::Decode{header.error()}));
  const std::span<const std::uint8_t> payload = rest.subspan(header_size);
  return VideoFrame{std::move(*header), {payload.begin(), payload.end()}};
}

}  // namespace corvel::core
