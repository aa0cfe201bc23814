#include "corvel/core/wire/protocol.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "corvel/core/bytes.hpp"
#include "corvel/core/utf8.hpp"

namespace corvel::core {

std::string_view to_string(DenyReason reason) noexcept {
  switch (reason) {
    case DenyReason::UnsupportedVersion:
      return "UnsupportedVersion";
    case DenyReason::InvalidToken:
      return "InvalidToken";
    case DenyReason::UnknownDevice:
      return "UnknownDevice";
    case DenyReason::Rejected:
      return "Rejected";
    case DenyReason::TimedOut:
      return "TimedOut";
    case DenyReason::CaptureUnavailable:
      return "CaptureUnavailable";
  }
  // Reached only by a value that matches no enumerator. Leaving a default out of the switch lets
  // the compiler warn when a new enumerator has no case.
  return "unknown deny reason";
}

std::string_view to_string(MouseButton button) noexcept {
  switch (button) {
    case MouseButton::Left:
      return "Left";
    case MouseButton::Right:
      return "Right";
    case MouseButton::Middle:
      return "Middle";
  }
  return "unknown button";
}

std::string_view to_string(DecodeError error) noexcept {
  switch (error) {
    case DecodeError::UnexpectedEnd:
      return "unexpected end of input";
    case DecodeError::BadVarint:
      return "bad variable-length integer";
    case DecodeError::BadBool:
      return "bool byte is neither 00 nor 01";
    case DecodeError::BadOption:
      return "option byte is neither 00 nor 01";
    case DecodeError::UnknownVariant:
      return "unknown variant index";
    case DecodeError::InvalidUtf8:
      return "text is not valid UTF-8";
  }
  return "unknown decode error";
}

std::string CodecError::text() const {
  if (const auto* e = get_if<TooLarge>())
    return fmt::format("message of {} bytes exceeds the limit", e->size);
  if (const auto* e = get_if<Io>()) return "i/o: " + e->error.display();
  // What is left here must be Decode, since std::get throws when the variant holds something else.
  return fmt::format("malformed message: {}", to_string(std::get<Decode>(value).error));
}

Error to_error(const CodecError& error) {
  // "i/o" and "malformed message" over the carried error, so that the full
  // display reads exactly as `text()` without repeating the carried text.
  if (const auto* e = error.get_if<CodecError::Io>()) return Error("i/o", e->error);
  if (const auto* e = error.get_if<CodecError::Decode>())
    return Error("malformed message", to_error(e->error));
  // A size error carries no inner error to wrap, so its text becomes the whole message.
  return Error(error.text());
}

namespace {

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
    // The flag only ever drops to false, so one bad text anywhere in a nested value spoils the
    // whole measurement.
    if (!is_valid_utf8(text)) valid_ = false;
  }
  std::size_t size() const noexcept { return size_; }
  bool valid() const noexcept { return valid_; }

 private:
  std::size_t size_ = 0;
  bool valid_ = true;
};

// Writes through a bare pointer with no bounds check. It relies on Measure having counted the same
// value through the same put functions, so a put function must emit the same number of bytes into
// both sinks, and the value must not change between the passes.
class Fill {
 public:
  explicit Fill(std::uint8_t* out) noexcept : out_(out) {}
  void put(std::uint8_t byte) noexcept { *out_++ = byte; }
  void put(const std::uint8_t* bytes, std::size_t count) noexcept {
    // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
    if (count != 0) std::memcpy(out_, bytes, count);
    out_ += count;
  }
  // The measuring pass has already rejected invalid texts, so they are not scanned a second time.
  void check_text(std::string_view) noexcept {}

 private:
  std::uint8_t* out_;
};

// Sends seven bits per byte, lowest group first, with the high bit set on every byte but the last.
// 300 becomes AC 02: the low seven bits are 2C, plus the high bit, and 300 >> 7 leaves 2. Zero
// still takes one byte.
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
  // Shifting the bit pattern out, lowest byte first, gives the same bytes on any host: 1.0 is
  // 3F800000 and goes out as 00 00 80 3F.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) sink.put(static_cast<std::uint8_t>(bits >> shift));
}

template <class Sink>
void put_bytes(Sink& sink, std::span<const std::uint8_t> bytes) {
  // The length comes first so that the reader knows where the bytes end; an empty span is the
  // single byte 00.
  put_varint(sink, bytes.size());
  sink.put(bytes.data(), bytes.size());
}

template <class Sink>
void put_text(Sink& sink, std::string_view text) {
  sink.check_text(text);
  put_bytes(sink, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// False for every T, but only once T is known: a class rather than a variable
// template, which clang reports as unused when no alternative is missing.
template <class T>
struct Unhandled : std::false_type {};

template <class Sink>
void put(Sink& sink, const Viewport& v) {
  put_varint(sink, v.width);
  put_varint(sink, v.height);
}

// The content overloads below already call put for these two types, while their definitions have
// to wait for put_union because both hold unions.
template <class Sink>
void put(Sink& sink, const ClientHello& h);
template <class Sink>
void put(Sink& sink, const InputEvent& e);

// The content of each alternative, after its variant index. Every alternative
// of every union has an overload; the template at the end catches one that
// was added to a union but not here, and fails the build.
template <class Sink>
void put_content(Sink& sink, const wire::Pair& pair) {
  put_text(sink, pair.token);
}
template <class Sink>
void put_content(Sink& sink, const wire::Secret& secret) {
  put_text(sink, secret.secret);
}
template <class Sink>
void put_content(Sink& sink, const wire::Key& key) {
  put_varint(sink, key.usage);
  put_bool(sink, key.down);
}
template <class Sink>
void put_content(Sink& sink, const wire::Consumer& consumer) {
  put_varint(sink, consumer.usage);
  put_bool(sink, consumer.down);
}
template <class Sink>
void put_content(Sink& sink, const wire::PointerMove& move) {
  put_f32(sink, move.x);
  put_f32(sink, move.y);
}
template <class Sink>
void put_content(Sink& sink, const wire::Button& button) {
  put_varint(sink, static_cast<std::uint8_t>(button.button));
  put_bool(sink, button.down);
}
template <class Sink>
void put_content(Sink& sink, const wire::Scroll& scroll) {
  put_f32(sink, scroll.dx);
  put_f32(sink, scroll.dy);
}
template <class Sink>
void put_content(Sink&, const wire::ReleaseAll&) {}
template <class Sink>
void put_content(Sink& sink, const wire::Hello& hello) {
  put(sink, hello.hello);
}
template <class Sink>
void put_content(Sink& sink, const wire::Input& input) {
  put(sink, input.event);
}
template <class Sink>
void put_content(Sink&, const wire::RequestKeyframe&) {}
template <class Sink>
void put_content(Sink& sink, const wire::SetPaused& paused) {
  put_bool(sink, paused.paused);
}
template <class Sink>
void put_content(Sink& sink, const wire::SetViewport& viewport) {
  put(sink, viewport.viewport);
}
template <class Sink>
void put_content(Sink& sink, const wire::ConfirmationCode& code) {
  put_text(sink, code.code);
}
template <class Sink>
void put_content(Sink& sink, const wire::Paired& paired) {
  put_text(sink, paired.secret);
}
template <class Sink>
void put_content(Sink& sink, const wire::Denied& denied) {
  put_varint(sink, static_cast<std::uint8_t>(denied.reason));
}
template <class Sink>
void put_content(Sink& sink, const wire::Welcome& welcome) {
  put_text(sink, welcome.host_name);
  put_varint(sink, welcome.width);
  put_varint(sink, welcome.height);
  put_varint(sink, welcome.addresses.size());
  for (const std::string& address : welcome.addresses) put_text(sink, address);
}
template <class Sink, class T>
void put_content(Sink&, const T&) {
  static_assert(Unhandled<T>::value, "an alternative of a union has no encoding");
}

// A union: its variant index, then the alternative's content.
template <class Sink, class Self, class... Alternatives>
void put_union(Sink& sink, const detail::Union<Self, Alternatives...>& u) {
  // The position in the list of alternatives is the number on the wire. Inserting or reordering
  // alternatives renumbers the later ones, while appending leaves existing numbers alone.
  put_varint(sink, u.index());
  std::visit([&sink](const auto& alternative) { put_content(sink, alternative); }, u.value);
}

template <class Sink>
void put(Sink& sink, const ClientHello& h) {
  put_varint(sink, h.protocol_version);
  put_text(sink, h.device_id);
  put_text(sink, h.device_name);
  put_union(sink, h.credential);
  // A presence byte always goes out, and the viewport follows only when that byte is 01.
  put_bool(sink, h.viewport.has_value());
  if (h.viewport) put(sink, *h.viewport);
}

template <class Sink>
void put(Sink& sink, const InputEvent& e) {
  put_union(sink, e);
}

template <class Sink>
void put(Sink& sink, const ClientMessage& m) {
  put_union(sink, m);
}

template <class Sink>
void put(Sink& sink, const HostMessage& m) {
  put_union(sink, m);
}

// The parameter sets go out as raw bytes and no field here is a text, so the UTF-8 check never
// fails for a header.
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
  // An invalid text does not stop the count; the verdict is read here, before the caller allocates
  // a buffer.
  if (!m.valid()) return fail(DecodeError::InvalidUtf8);
  return m.size();
}

// Writes a length prefix; the callers have checked that `size` fits the limits.
void put_length_prefix(std::vector<std::uint8_t>& out, std::size_t size) noexcept {
  // A size of 300 is written as 00 00 01 2C. The buffer must already hold at least four bytes,
  // because first<4>() requires them.
  store_be32(std::span(out).first<4>(), static_cast<std::uint32_t>(size));
}

// Produces the bare encoding, with neither length prefix nor size limit; frame_value adds both.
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
  // The limit covers the content without its four prefix bytes. Checking before the allocation
  // also keeps the cast to 32 bits in put_length_prefix from cutting the size.
  if (*size > MAX_MESSAGE_LEN) return fail(CodecError(CodecError::TooLarge{*size}));
  std::vector<std::uint8_t> out(4 + *size);
  put_length_prefix(out, *size);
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
  // Only pointers into the input are kept, so the bytes must outlive the decoder. Decoded texts
  // and byte vectors are copies and do not depend on them.
  explicit Decoder(std::span<const std::uint8_t> input) noexcept
      : p_(input.data()), end_(input.data() + input.size()) {}

  bool failed() const noexcept { return failed_; }
  // The first error; meaningful once `failed()`.
  DecodeError error() const noexcept { return error_; }

  // The limits on the last byte follow from the width: 16 bits are 7 + 7 + 2, which leaves at most
  // 03 in the third byte; 32 bits leave four bits in the fifth, and 64 bits leave one in the
  // tenth. FF FF 03 is therefore 65535, and FF FF 04 is an error.
  std::uint16_t u16() { return static_cast<std::uint16_t>(varint<3, 0x03>()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint<5, 0x0F>()); }
  std::uint64_t u64() { return varint<10, 0x01>(); }

  // A variant index below `count`.
  std::uint32_t index(std::uint32_t count) {
    const std::uint32_t i = u32();
    if (i >= count) fail(DecodeError::UnknownVariant);
    // Zero on failure keeps the callers' table lookups and enumeration casts in range, even though
    // the result will be thrown away.
    return failed_ ? 0 : i;
  }

  bool boolean() { return flag(DecodeError::BadBool); }
  bool option() { return flag(DecodeError::BadOption); }

  float f32() {
    if (remaining() < 4) {
      fail(DecodeError::UnexpectedEnd);
      return 0;
    }
    // Rebuilds the pattern from its lowest byte, the order put_f32 writes. Every bit pattern is
    // accepted, NaN and infinity included.
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{*p_++} << (8 * i);
    return std::bit_cast<float>(bits);
  }

  std::string text() {
    const std::span<const std::uint8_t> raw = span();
    const std::string_view view(reinterpret_cast<const char*>(raw.data()), raw.size());
    // After a failed length the span is empty, which counts as valid UTF-8, so the first error
    // stands and an empty string comes back.
    if (!is_valid_utf8(view)) {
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
      // Zero groups at the top add nothing, so 81 00 reads as 1 just as 01 does.
      value |= std::uint64_t{byte & 0x7FU} << (7 * i);
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }

  // A length that must fit in what is left.
  std::size_t length() {
    const std::uint64_t n = u64();
    // The comparison is made in 64 bits before the cast, so a huge length is not cut down to a
    // small one where size_t is narrower.
    if (n > remaining()) {
      fail(DecodeError::UnexpectedEnd);
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

  std::span<const std::uint8_t> span() {
    const std::size_t n = length();
    const std::span<const std::uint8_t> out(p_, n);
    // The length never exceeds what is left, so the pointer cannot pass the end; after a failure
    // the length is zero and the pointer stays at the end.
    p_ += n;
    return out;
  }

  bool flag(DecodeError bad) {
    if (p_ == end_) {
      fail(DecodeError::UnexpectedEnd);
      return false;
    }
    const std::uint8_t byte = *p_++;
    // A byte above 1 is an error and not a second spelling of true, and the result is then false.
    if (byte > 1) fail(bad);
    return byte == 1;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  DecodeError error_ = DecodeError::UnexpectedEnd;
  bool failed_ = false;
};

// The number of values of an enumeration sent as a variant index.
constexpr std::uint32_t kMouseButtons = static_cast<std::uint32_t>(MouseButton::Middle) + 1;
// Holds as long as CaptureUnavailable is the last enumerator and the values run from zero without
// gaps. A reason added after it has to be named here, or the decoder rejects it as an unknown
// variant.
constexpr std::uint32_t kDenyReasons = static_cast<std::uint32_t>(DenyReason::CaptureUnavailable) + 1;

// Fields are read in the order put writes them. Swapping two of the same type would still compile
// and quietly exchange their values.
Viewport read_viewport(Decoder& d) {
  Viewport v;
  v.width = d.u32();
  v.height = d.u32();
  return v;
}

// Declared early because the reader for wire::Input needs it, while its definition needs
// read_union and so the whole set of readers.
InputEvent read_input(Decoder& d);

// The alternative `T` of a union, read after its variant index.
template <class T>
struct As {};

// The content of each alternative, the reverse of `put_content`; the template
// at the end fails the build for an alternative that has no reader.
wire::Pair read_content(Decoder& d, As<wire::Pair>) { return {d.text()}; }
wire::Secret read_content(Decoder& d, As<wire::Secret>) { return {d.text()}; }
wire::Key read_content(Decoder& d, As<wire::Key>) {
  wire::Key key;
  key.usage = d.u16();
  key.down = d.boolean();
  return key;
}
wire::Consumer read_content(Decoder& d, As<wire::Consumer>) {
  wire::Consumer consumer;
  consumer.usage = d.u16();
  consumer.down = d.boolean();
  return consumer;
}
wire::PointerMove read_content(Decoder& d, As<wire::PointerMove>) {
  wire::PointerMove move;
  move.x = d.f32();
  move.y = d.f32();
  return move;
}
wire::Button read_content(Decoder& d, As<wire::Button>) {
  wire::Button button;
  button.button = static_cast<MouseButton>(d.index(kMouseButtons));
  button.down = d.boolean();
  return button;
}
wire::Scroll read_content(Decoder& d, As<wire::Scroll>) {
  wire::Scroll scroll;
  scroll.dx = d.f32();
  scroll.dy = d.f32();
  return scroll;
}
wire::ReleaseAll read_content(Decoder&, As<wire::ReleaseAll>) { return {}; }
wire::Hello read_content(Decoder& d, As<wire::Hello>);
wire::Input read_content(Decoder& d, As<wire::Input>) { return {read_input(d)}; }
wire::RequestKeyframe read_content(Decoder&, As<wire::RequestKeyframe>) { return {}; }
wire::SetPaused read_content(Decoder& d, As<wire::SetPaused>) { return {d.boolean()}; }
wire::SetViewport read_content(Decoder& d, As<wire::SetViewport>) { return {read_viewport(d)}; }
wire::ConfirmationCode read_content(Decoder& d, As<wire::ConfirmationCode>) { return {d.text()}; }
wire::Paired read_content(Decoder& d, As<wire::Paired>) { return {d.text()}; }
wire::Denied read_content(Decoder& d, As<wire::Denied>) {
  return {static_cast<DenyReason>(d.index(kDenyReasons))};
}
wire::Welcome read_content(Decoder& d, As<wire::Welcome>) {
  wire::Welcome w;
  w.host_name = d.text();
  w.width = d.u32();
  w.height = d.u32();
  const std::size_t count = d.count();
  w.addresses.reserve(count);
  for (std::size_t i = 0; i < count && !d.failed(); ++i) w.addresses.push_back(d.text());
  return w;
}
template <class T>
T read_content(Decoder&, As<T>) {
  static_assert(Unhandled<T>::value, "an alternative of a union has no decoding");
}

// A union `U`: a variant index below its number of alternatives, then that
// alternative. After a failed index the decoder is empty and alternative 0
// is read from it, which allocates nothing.
template <class U, std::size_t... I>
U read_alternative(Decoder& d, std::uint32_t index, std::index_sequence<I...>) {
  using Value = typename U::Value;
  // One reader per alternative, by index: the union is built once, from the
  // alternative read, never default-made and then overwritten.
  static constexpr std::array<U (*)(Decoder&), sizeof...(I)> kReaders = {
      [](Decoder& from) -> U { return read_content(from, As<std::variant_alternative_t<I, Value>>{}); }...};
  // No bounds check is needed here, because read_union limits the index by the same count that
  // sizes the table.
  return kReaders[index](d);
}

template <class U>
U read_union(Decoder& d) {
  // Taken from the variant itself, so a new alternative widens the accepted range without a
  // constant to update.
  constexpr std::size_t kCount = std::variant_size_v<typename U::Value>;
  const std::uint32_t index = d.index(static_cast<std::uint32_t>(kCount));
  return read_alternative<U>(d, index, std::make_index_sequence<kCount>{});
}

ClientHello read_hello(Decoder& d) {
  ClientHello h;
  h.protocol_version = d.u32();
  h.device_id = d.text();
  h.device_name = d.text();
  h.credential = read_union<Credential>(d);
  // option() also returns false on an error, so a failed decoder leaves the viewport unset.
  if (d.option()) h.viewport = read_viewport(d);
  return h;
}

wire::Hello read_content(Decoder& d, As<wire::Hello>) { return {read_hello(d)}; }

InputEvent read_input(Decoder& d) { return read_union<InputEvent>(d); }

ClientMessage read_client_message(Decoder& d) { return read_union<ClientMessage>(d); }

HostMessage read_host_message(Decoder& d) { return read_union<HostMessage>(d); }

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
  // Reading runs to the end even after an error, filling in zeros and empty values; the check
  // below then discards the result, so individual readers need not test for failure.
  T value = read(d);
  if (d.failed()) return fail(d.error());
  return value;
}

}  // namespace

Result<std::vector<std::uint8_t>, DecodeError> encode(const ClientMessage& message) {
  return encode_value(message);
}
Result<std::vector<std::uint8_t>, DecodeError> encode(const HostMessage& message) {
  return encode_value(message);
}
Result<std::vector<std::uint8_t>, DecodeError> encode(const FrameHeader& header) {
  return encode_value(header);
}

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

// Lays out the header length, the header and then the payload, whose own length is not written
// because it is whatever follows the header. With a 20-byte header and 1000 bytes of data the
// prefix says 20 and the total is 1024. Here the limit covers that total, prefix included.
Result<std::vector<std::uint8_t>, CodecError> encode_frame(const VideoFrame& frame) {
  auto header_size = measure(frame.header);
  if (!header_size) return fail(CodecError(CodecError::Decode{header_size.error()}));
  const std::size_t total = 4 + *header_size + frame.data.size();
  if (total > MAX_FRAME_LEN) return fail(CodecError(CodecError::TooLarge{total}));
  std::vector<std::uint8_t> out;
  // Reserving the full size first lets the resize and the later append share one allocation, and
  // the resize zero-fills only the part before the payload.
  out.reserve(total);
  out.resize(4 + *header_size);
  put_length_prefix(out, *header_size);
  Fill fill(out.data() + 4);
  put(fill, frame.header);
  out.insert(out.end(), frame.data.begin(), frame.data.end());
  return out;
}

// The reverse of encode_frame: the content starts with the header length, and everything after the
// header is payload, which may be empty.
Result<VideoFrame, CodecError> decode_frame(std::span<const std::uint8_t> content) {
  if (content.size() > MAX_FRAME_LEN) return fail(CodecError(CodecError::TooLarge{content.size()}));
  // Must come before first<4>(), which requires four bytes to be there.
  if (content.size() < 4) return fail(CodecError(CodecError::Decode{DecodeError::UnexpectedEnd}));
  const std::size_t header_size = load_be32(content.first<4>());
  const std::span<const std::uint8_t> rest = content.subspan(4);
  // Ten bytes that announce a 7-byte header fail here, since only six follow the prefix; first()
  // requires the size to fit.
  if (header_size > rest.size()) return fail(CodecError(CodecError::Decode{DecodeError::UnexpectedEnd}));
  auto header = decode<FrameHeader>(rest.first(header_size));
  if (!header) return fail(CodecError(CodecError::Decode{header.error()}));
  const std::span<const std::uint8_t> payload = rest.subspan(header_size);
  // The payload is copied, so the frame stays usable after the input buffer is gone.
  return VideoFrame{std::move(*header), {payload.begin(), payload.end()}};
}

}  // namespace corvel::core
