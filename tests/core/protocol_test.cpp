/*
 * Pins the wire format to hand-written bytes, then checks what the decoder refuses, what survives
 * a round trip, the size limits and the incremental reader. Three layers are covered: bare bodies,
 * messages framed with a four-byte length, and video frames whose prefix counts only the header.
 * Tables hold bodies as spaced hex, which bytes() turns into input, while spaced_hex() makes
 * mismatches readable. The message builders are shared between tests, so changing a value in one
 * also changes expected bytes and sizes elsewhere.
 */
#include "corvel/core/wire/protocol.hpp"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "corvel/core/hex.hpp"

namespace corvel::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "01 02 0a" → bytes; spaces are for reading only.
Bytes bytes(std::string_view spaced) {
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits += c;
  }
  auto out = hex::decode(digits);
  // ASSERT macros work only in functions that return void, so a bad table string is recorded as a
  // failure here and the caller goes on with an empty body.
  EXPECT_TRUE(out.ok()) << spaced;
  return out.ok() ? *out : Bytes{};
}

// Encodes through one-byte spans so that a space can go between the pairs. Expected bodies pass
// through bytes() and then this function too, so the letter case used in a table does not affect
// the comparison.
std::string spaced_hex(const Bytes& b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) out += ' ';
    out += hex::encode(std::span(&b[i], 1));
  }
  return out;
}

// Encodes to 16 bytes, a size that the framing and reader tests rely on. The viewport shows the
// variable-length integers, low seven bits first: 390 is 3 * 128 + 6, giving 86 03, and 844 is 6 *
// 128 + 76, giving CC 06. The 01 before them marks the optional viewport as present.
ClientMessage pad_hello() {
  ClientHello hello;
  hello.protocol_version = 1;
  hello.device_id = "ab";
  hello.device_name = "Pad";
  hello.credential = Credential::Pair{""};
  hello.viewport = Viewport{390, 844};
  return ClientMessage::Hello{hello};
}

// The fixed part takes nine bytes: the index, "Mac" with its length, 1920 as 80 0F and 1080 as B8
// 08. The address count and the length-prefixed addresses follow.
HostMessage mac_welcome(std::vector<std::string> addresses) {
  return HostMessage::Welcome{"Mac", 1920, 1080, std::move(addresses)};
}

TEST(ProtocolExamples, ClientMessagesEncodeAndDecodeByteForByte) {
  struct Case {
    const char* name;
    ClientMessage message;
    const char* body;
  };
  // Floats travel as four little-endian bytes: 0.5 is 0x3F000000 and so appears as 00 00 00 3F. An
  // input message carries two indexes, the outer 01 and then that of the event, which is why Key
  // starts with 01 00.
  const Case cases[] = {
      {"Hello", pad_hello(), "00 01 02 61 62 03 50 61 64 00 00 01 86 03 CC 06"},
      {"PointerMove", ClientMessage::Input{InputEvent::PointerMove{0.5F, 0.25F}},
       "01 02 00 00 00 3F 00 00 80 3E"},
      {"Key", ClientMessage::Input{InputEvent::Key{4, true}}, "01 00 04 01"},
      {"SetPaused", ClientMessage::SetPaused{true}, "03 01"},
      {"SetViewport 0x0", ClientMessage::SetViewport{Viewport{0, 0}}, "04 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode(c.message);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(spaced_hex(*encoded), spaced_hex(bytes(c.body)));
    // Decodes the table's bytes and not the encoder's output, so a mistake made alike in both
    // directions cannot cancel itself out.
    auto decoded = decode<ClientMessage>(bytes(c.body));
    ASSERT_TRUE(decoded.ok()) << to_string(decoded.error());
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(ProtocolExamples, FramedHelloCarriesBigEndianLength) {
  // The prefix 00 00 00 10 is 16, the length of the body without the prefix itself. It is
  // big-endian, unlike the floats inside a body.
  auto framed = frame_message(pad_hello());
  ASSERT_TRUE(framed.ok());
  EXPECT_EQ(spaced_hex(*framed),
            spaced_hex(bytes("00 00 00 10 00 01 02 61 62 03 50 61 64 00 00 01 86 03 CC 06")));
}

TEST(ProtocolExamples, HostMessagesEncodeAndDecodeByteForByte) {
  struct Case {
    const char* name;
    HostMessage message;
    const char* body;
  };
  const Case cases[] = {
      {"Denied", HostMessage::Denied{DenyReason::Rejected}, "02 03"},
      {"Welcome", mac_welcome({"10.0.0.2", "100.64.1.9"}),
       "03 03 4D 61 63 80 0F B8 08 02 08 31 30 2E 30 2E 30 2E 32 0A 31 30 30 2E 36 34 2E 31 2E 39"},
      {"Welcome without addresses", mac_welcome({}), "03 03 4D 61 63 80 0F B8 08 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode(c.message);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(spaced_hex(*encoded), spaced_hex(bytes(c.body)));
    auto decoded = decode<HostMessage>(bytes(c.body));
    ASSERT_TRUE(decoded.ok()) << to_string(decoded.error());
    EXPECT_EQ(*decoded, c.message);
  }
  // Nine bytes of fixed part, one for the address count, then 1 + 8 and 1 + 10 for the two
  // addresses make 30.
  EXPECT_EQ(encode(mac_welcome({"10.0.0.2", "100.64.1.9"}))->size(), 30U);
}

// The header encodes to 13 bytes: one for the sequence, two for the timestamp (1000 is E8 07), one
// for the keyframe flag, two each for width and height, three for sps and two for pps. The frame
// limit test has that 13 written into its arithmetic, so a change to a field here must be carried
// over there.
VideoFrame keyframe_example() {
  VideoFrame frame;
  frame.header.sequence = 0;
  frame.header.timestamp_us = 1000;
  frame.header.keyframe = true;
  frame.header.width = 1920;
  frame.header.height = 1080;
  frame.header.sps = {0x67, 0x64};
  frame.header.pps = {0x68};
  frame.data = {0x00, 0x00, 0x00, 0x01, 0x65};
  return frame;
}

TEST(ProtocolExamples, VideoStreamIsPrefixHeaderThenPayload) {
  // The prefix 0D counts the 13 header bytes only. The payload has no length of its own: it is
  // whatever follows the header up to the end of the content.
  const Bytes expected = bytes("00 00 00 0D 00 E8 07 01 80 0F B8 08 02 67 64 01 68 00 00 00 01 65");
  auto encoded = encode_frame(keyframe_example());
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(spaced_hex(*encoded), spaced_hex(expected));
  // The encoder sizes the buffer once: no slack left from growing it.
  EXPECT_EQ(encoded->capacity(), expected.size());

  auto decoded = decode_frame(expected);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(*decoded, keyframe_example());
}

// One row of the decoding rules: a body and either the error it must give or
// (for accepted bodies) the message it decodes to.
template <class M>
struct DecodeCase {
  const char* name;
  const char* body;
  std::optional<DecodeError> error;
  // Left empty in rows that expect an error, and in accepted rows where only success is checked.
  // The NaN row needs the latter, since a NaN does not compare equal to itself.
  std::optional<M> message = std::nullopt;
};

// The ASSERT macros return from this function, so the first row whose outcome is of the wrong kind
// ends the whole table. A wrong error or message only marks its row as failed, and the loop goes
// on.
template <class M>
void check_decode_cases(std::span<const DecodeCase<M>> cases) {
  for (const DecodeCase<M>& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.body);
    auto decoded = decode<M>(bytes(c.body));
    if (c.error) {
      ASSERT_FALSE(decoded.ok());
      // Compared as text so that a mismatch prints the names of the errors.
      EXPECT_EQ(to_string(decoded.error()), to_string(*c.error));
    } else {
      ASSERT_TRUE(decoded.ok()) << to_string(decoded.error());
      if (c.message) {
        EXPECT_EQ(*decoded, *c.message);
      }
    }
  }
}

ClientMessage key(std::uint16_t usage, bool down) {
  return ClientMessage::Input{InputEvent::Key{usage, down}};
}
ClientMessage viewport(std::uint32_t w, std::uint32_t h) {
  return ClientMessage::SetViewport{Viewport{w, h}};
}

TEST(ProtocolDecode, ClientMessageRules) {
  using E = DecodeError;
  // The byte limits come from seven payload bits per byte. A u16 has two bits left for its third
  // byte, so FF FF 03 is 65535 and a third byte of 04 would set bit 16. A u32 has four bits left
  // for its fifth byte, hence 0F. Over-long forms within those limits are accepted. A text length
  // of 2^64 - 1 is a legal integer, so that row fails for lack of bytes and not as BadVarint.
  const DecodeCase<ClientMessage> cases[] = {
      // u16: at most 3 bytes, the third at most 03.
      {"u16 max", "01 00 FF FF 03 01", std::nullopt, key(0xFFFF, true)},
      {"u16 over-long zero", "01 00 80 80 00 00", std::nullopt, key(0, false)},
      {"u16 third byte 04", "01 00 FF FF 04 01", E::BadVarint},
      {"u16 fourth byte", "01 00 80 80 80 00 01", E::BadVarint},
      // u32: at most 5 bytes, the fifth at most 0F.
      {"u32 max", "04 FF FF FF FF 0F 00", std::nullopt, viewport(0xFFFFFFFF, 0)},
      {"u32 over-long", "04 80 80 80 80 00 81 00", std::nullopt, viewport(0, 1)},
      {"u32 fifth byte 10", "04 FF FF FF FF 10 00", E::BadVarint},
      {"u32 sixth byte", "04 80 80 80 80 80 00 00", E::BadVarint},
      // Variant indexes, including over-long forms of valid ones.
      {"ClientMessage 4", "04 01 02", std::nullopt, viewport(1, 2)},
      {"ClientMessage 2 over-long", "82 00", std::nullopt, ClientMessage::RequestKeyframe{}},
      {"ClientMessage 5", "05", E::UnknownVariant},
      {"ClientMessage 5 over-long", "85 00", E::UnknownVariant},
      {"ClientMessage huge", "FF FF FF FF 0F", E::UnknownVariant},
      {"Credential 1", "00 01 00 00 01 02 73 73 00", std::nullopt,
       ClientMessage::Hello{ClientHello{1, "", "", Credential::Secret{"ss"}, std::nullopt}}},
      {"Credential 2", "00 01 00 00 02 00 00", E::UnknownVariant},
      {"InputEvent 5", "01 05", std::nullopt, ClientMessage::Input{InputEvent::ReleaseAll{}}},
      {"InputEvent 6", "01 06", E::UnknownVariant},
      {"MouseButton 2", "01 03 02 01", std::nullopt,
       ClientMessage::Input{InputEvent::Button{MouseButton::Middle, true}}},
      {"MouseButton 3", "01 03 03 01", E::UnknownVariant},
      // Bools and options.
      {"bool 02", "03 02", E::BadBool},
      {"key down 02", "01 00 04 02", E::BadBool},
      {"option absent", "00 01 00 00 00 00 00", std::nullopt,
       ClientMessage::Hello{ClientHello{1, "", "", Credential::Pair{""}, std::nullopt}}},
      {"option 02", "00 01 00 00 00 00 02 01 01", E::BadOption},
      // Trailing bytes after a complete message are ignored.
      {"trailing bytes", "03 01 FF FF 07", std::nullopt, ClientMessage::SetPaused{true}},
      // Running out anywhere.
      {"empty body", "", E::UnexpectedEnd},
      {"no event", "01", E::UnexpectedEnd},
      {"short f32", "01 02 00 00 00 3F 00 00 80", E::UnexpectedEnd},
      {"varint cut short", "01 00 FF", E::UnexpectedEnd},
      {"text shorter than its length", "00 01 05 61 62", E::UnexpectedEnd},
      {"text length beyond any body", "00 01 FF FF FF FF FF FF FF FF FF 01", E::UnexpectedEnd},
      {"u64 length tenth byte 02", "00 01 FF FF FF FF FF FF FF FF FF 02", E::BadVarint},
      {"missing credential", "00 01 00 00", E::UnexpectedEnd},
      {"missing option byte", "00 01 00 00 00 00", E::UnexpectedEnd},
      {"missing viewport", "00 01 00 00 00 00 01 05", E::UnexpectedEnd},
      {"float NaN is data", "01 04 00 00 C0 7F 00 00 00 00", std::nullopt},
  };
  // The type has to be spelled out, because template deduction does not see a span in a plain
  // array.
  check_decode_cases<ClientMessage>(cases);
}

HostMessage code(std::string text) { return HostMessage::ConfirmationCode{std::move(text)}; }

TEST(ProtocolDecode, HostMessageRulesAndUtf8) {
  using E = DecodeError;
  // In "truncated at text end" the length is 2 although AC follows in the body, so validation must
  // stop where the text stops and not complete the character from later bytes. The huge address
  // count has to end as UnexpectedEnd too, so the count cannot be trusted as an amount of data
  // that is present.
  const DecodeCase<HostMessage> cases[] = {
      {"HostMessage 4", "04", E::UnknownVariant},
      {"DenyReason 5", "02 05", std::nullopt, HostMessage::Denied{DenyReason::CaptureUnavailable}},
      {"DenyReason 6", "02 06", E::UnknownVariant},
      {"address count beyond body", "03 00 00 00 FF FF FF FF 0F", E::UnexpectedEnd},
      {"address missing", "03 00 00 00 02 01 61", E::UnexpectedEnd},
      // UTF-8: every form up to U+10FFFF is fine, anything ill-formed is not.
      {"ascii", "00 03 31 32 33", std::nullopt, code("123")},
      {"two-byte", "00 02 C3 A9", std::nullopt, code("\u00e9")},
      {"three-byte", "00 03 E2 82 AC", std::nullopt, code("\u20ac")},
      {"four-byte", "00 04 F0 9F 98 80", std::nullopt, code("\U0001F600")},
      {"U+10FFFF", "00 04 F4 8F BF BF", std::nullopt, code("\U0010FFFF")},
      {"U+D7FF", "00 03 ED 9F BF", std::nullopt, code("\uD7FF")},
      {"long ascii then e-acute", "00 0B 61 62 63 64 65 66 67 68 69 C3 A9", std::nullopt,
       code("abcdefghi\u00e9")},
      {"over-long NUL", "00 02 C0 80", E::InvalidUtf8},
      {"over-long C1", "00 02 C1 BF", E::InvalidUtf8},
      {"over-long three-byte", "00 03 E0 80 80", E::InvalidUtf8},
      {"over-long four-byte", "00 04 F0 8F BF BF", E::InvalidUtf8},
      {"surrogate", "00 03 ED A0 80", E::InvalidUtf8},
      {"above U+10FFFF", "00 04 F4 90 80 80", E::InvalidUtf8},
      {"F5 lead", "00 04 F5 80 80 80", E::InvalidUtf8},
      {"lone continuation", "00 01 80", E::InvalidUtf8},
      {"FF byte", "00 01 FF", E::InvalidUtf8},
      {"truncated at text end", "00 02 E2 82 AC", E::InvalidUtf8},
      {"bad continuation", "00 02 C3 28", E::InvalidUtf8},
      {"bad continuation after ascii run", "00 0A 61 62 63 64 65 66 67 68 E2 28", E::InvalidUtf8},
  };
  check_decode_cases<HostMessage>(cases);
}

TEST(ProtocolDecode, FrameHeaderU64Limits) {
  using E = DecodeError;
  // The remaining fields keep their defaults, which the six zero bytes after the sequence stand
  // for. Nine bytes carry 63 bits of a u64, so the tenth may add only one: 01 is accepted and 02
  // is not.
  FrameHeader max;
  max.sequence = std::numeric_limits<std::uint64_t>::max();
  const DecodeCase<FrameHeader> cases[] = {
      {"u64 max", "FF FF FF FF FF FF FF FF FF 01 00 00 00 00 00 00", std::nullopt, max},
      {"u64 tenth byte 02", "FF FF FF FF FF FF FF FF FF 02 00 00 00 00 00 00", E::BadVarint},
      {"sps beyond header", "00 00 01 00 00 05 67", E::UnexpectedEnd},
  };
  check_decode_cases<FrameHeader>(cases);
}

// Fails unless `seen` holds every variant index of the union `U`, so that a
// round-trip table cannot miss an alternative added later.
template <class U>
void expect_every_alternative(const std::set<std::size_t>& seen, const char* name) {
  // The count comes from the union's own variant type, so a new alternative fails the check until
  // a table has a row for it.
  for (std::size_t i = 0; i < std::variant_size_v<typename U::Value>; ++i) {
    EXPECT_TRUE(seen.contains(i)) << name << " alternative " << i << " is missing from the table";
  }
}

TEST(ProtocolRoundTrip, EveryClientVariant) {
  const ClientMessage messages[] = {
      pad_hello(),
      ClientMessage::Hello{ClientHello{7, "dev\u00e9", "iPad \U0001F600",
                                       Credential::Secret{std::string(64, 'f')}, Viewport{4294967295U, 0}}},
      key(0xFFFF, false),
      ClientMessage::Input{InputEvent::Consumer{0xE9, true}},
      ClientMessage::Input{InputEvent::PointerMove{-3.75F, 1e30F}},
      ClientMessage::Input{InputEvent::Button{MouseButton::Right, false}},
      ClientMessage::Input{InputEvent::Scroll{-0.0F, 120.5F}},
      ClientMessage::Input{InputEvent::ReleaseAll{}},
      ClientMessage::RequestKeyframe{},
      ClientMessage::SetPaused{false},
      viewport(1366, 1024),
  };
  // One set for each union. Input events and credentials are nested inside messages, so their
  // indexes are collected only from the messages that carry them. The two Hello rows exist to
  // supply both credentials.
  std::set<std::size_t> client, input, credential;
  for (const ClientMessage& m : messages) {
    SCOPED_TRACE(m.index());
    client.insert(m.index());
    if (const auto* hello = m.get_if<ClientMessage::Hello>()) {
      credential.insert(hello->hello.credential.index());
    }
    if (const auto* event = m.get_if<ClientMessage::Input>()) input.insert(event->event.index());
    auto body = encode(m);
    ASSERT_TRUE(body.ok());
    auto back = decode<ClientMessage>(*body);
    ASSERT_TRUE(back.ok()) << to_string(back.error());
    EXPECT_EQ(*back, m);
  }
  expect_every_alternative<ClientMessage>(client, "ClientMessage");
  expect_every_alternative<InputEvent>(input, "InputEvent");
  expect_every_alternative<Credential>(credential, "Credential");
}

TEST(ProtocolRoundTrip, EveryHostVariantAndFrameHeader) {
  // The deny reasons are listed by hand, because expect_every_alternative counts the alternatives
  // of a union and not enum values. A new reason needs a row here, and it moves the limit in the
  // decoding table, where index 6 is refused.
  const HostMessage messages[] = {
      code("042917"),
      HostMessage::Paired{std::string(64, 'a')},
      HostMessage::Denied{DenyReason::UnsupportedVersion},
      HostMessage::Denied{DenyReason::InvalidToken},
      HostMessage::Denied{DenyReason::UnknownDevice},
      HostMessage::Denied{DenyReason::Rejected},
      HostMessage::Denied{DenyReason::TimedOut},
      HostMessage::Denied{DenyReason::CaptureUnavailable},
      mac_welcome({"192.168.1.20"}),
  };
  std::set<std::size_t> host;
  for (const HostMessage& m : messages) {
    SCOPED_TRACE(m.index());
    host.insert(m.index());
    auto body = encode(m);
    ASSERT_TRUE(body.ok());
    auto back = decode<HostMessage>(*body);
    ASSERT_TRUE(back.ok()) << to_string(back.error());
    EXPECT_EQ(*back, m);
  }
  expect_every_alternative<HostMessage>(host, "HostMessage");
  // A timestamp of 2^40 does not fit in 32 bits, so a field narrowed anywhere on the way would
  // show up. The two empty lists cover parameter sets of length zero.
  FrameHeader header{std::numeric_limits<std::uint64_t>::max(), 1ULL << 40, false, 3840, 2160, {}, {}};
  auto body = encode(header);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(decode<FrameHeader>(*body).value(), header);
}

TEST(ProtocolEncode, TextThatIsNotUtf8CannotBeEncoded) {
  auto body = encode(code("\xff"));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), DecodeError::InvalidUtf8);

  ClientHello hello;
  hello.device_name = "\xed\xa0\x80";  // a surrogate
  // The same failure reaches the caller differently by layer: encode returns the DecodeError
  // itself, while framing wraps it in CodecError::Decode.
  auto framed = frame_message(ClientMessage::Hello{hello});
  ASSERT_FALSE(framed.ok());
  ASSERT_TRUE(framed.error().is<CodecError::Decode>());
  EXPECT_EQ(framed.error().get_if<CodecError::Decode>()->error, DecodeError::InvalidUtf8);
}

// A confirmation code whose body is exactly `size` bytes: index, a 3-byte
// length, then the text.
HostMessage body_of_size(std::size_t size) { return code(std::string(size - 4, 'x')); }

TEST(ProtocolLimits, MessageBodyOf65536IsFramedAndOneMoreIsTooLarge) {
  // The three-byte length assumed by body_of_size holds for texts of 16,384 to 2,097,151 bytes.
  // Here the text is 65,536 - 4 = 65,532 bytes, which is within that range.
  auto exact = frame_message(body_of_size(MAX_MESSAGE_LEN));
  ASSERT_TRUE(exact.ok());
  // The limit applies to the body alone, so the largest framed message is four bytes longer than
  // MAX_MESSAGE_LEN. The size reported for the refused message below likewise leaves out the
  // prefix.
  EXPECT_EQ(exact->size(), 4 + MAX_MESSAGE_LEN);
  EXPECT_EQ(spaced_hex(Bytes(exact->begin(), exact->begin() + 4)), "00 01 00 00");

  auto over = frame_message(body_of_size(MAX_MESSAGE_LEN + 1));
  ASSERT_FALSE(over.ok());
  ASSERT_TRUE(over.error().is<CodecError::TooLarge>());
  EXPECT_EQ(over.error().get_if<CodecError::TooLarge>()->size, 65'537U);
}

TEST(ProtocolLimits, FrameOf16MiBIsEncodedAndOneMoreIsTooLarge) {
  VideoFrame frame = keyframe_example();  // 13-byte header
  // Unlike the message limit, this one covers the whole encoded frame: 4 bytes of prefix, 13 of
  // header and the payload add up to exactly 16,777,216. One more payload byte then gives the
  // 16,777,217 reported below.
  frame.data.assign(MAX_FRAME_LEN - 4 - 13, 0xAB);
  auto exact = encode_frame(frame);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), MAX_FRAME_LEN);
  // Index 17 is the first payload byte. Together with the last one it shows that the payload
  // starts and ends in the right place.
  EXPECT_EQ((*exact)[4 + 13], 0xAB);
  EXPECT_EQ(exact->back(), 0xAB);
  auto back = decode_frame(*exact);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->data.size(), frame.data.size());

  frame.data.push_back(0xCD);
  auto over = encode_frame(frame);
  ASSERT_FALSE(over.ok());
  ASSERT_TRUE(over.error().is<CodecError::TooLarge>());
  EXPECT_EQ(over.error().get_if<CodecError::TooLarge>()->size, 16'777'217U);
}

TEST(ProtocolFrame, DecodeFrameRejectsBadPrefixOrHeader) {
  struct Case {
    const char* name;
    const char* content;
    DecodeError error;
  };
  // The second row announces 14 header bytes where 13 follow. The third announces 3, which ends
  // the header after the timestamp: the bytes behind it belong to the payload, and the header
  // decoder must not borrow them. In the last row the third header byte, the keyframe flag, is 07.
  const Case cases[] = {
      {"short prefix", "00 00 00", DecodeError::UnexpectedEnd},
      {"header beyond content", "00 00 00 0E 00 E8 07 01 80 0F B8 08 02 67 64 01 68",
       DecodeError::UnexpectedEnd},
      {"header cut inside", "00 00 00 03 00 E8 07 01 80 0F B8 08 02 67 64 01 68", DecodeError::UnexpectedEnd},
      {"bad keyframe bool", "00 00 00 09 00 00 07 00 00 00 00 00 00", DecodeError::BadBool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode_frame(bytes(c.content));
    ASSERT_FALSE(frame.ok());
    ASSERT_TRUE(frame.error().is<CodecError::Decode>());
    EXPECT_EQ(frame.error().get_if<CodecError::Decode>()->error, c.error);
  }
}

TEST(CodecError, DisplayTextsAndCauses) {
  const CodecError too_large = CodecError::TooLarge{65'537};
  EXPECT_EQ(too_large.text(), "message of 65537 bytes exceeds the limit");
  EXPECT_EQ(to_error(too_large).display(), "message of 65537 bytes exceeds the limit");
  EXPECT_EQ(to_error(too_large).cause(), nullptr);
  EXPECT_EQ(fmt::format("{}", too_large), too_large.text());

  // The context becomes the outer layer, so the cause's own text is "reading" and "stream reset"
  // lies beneath it. The displayed error must still show the chain just once.
  const CodecError io = CodecError::Io{Error("stream reset").context("reading")};
  EXPECT_EQ(io.text(), "i/o: reading: stream reset");
  const Error io_error = to_error(io);
  EXPECT_EQ(io_error.display(), "i/o: reading: stream reset");
  ASSERT_NE(io_error.cause(), nullptr);
  EXPECT_EQ(io_error.cause()->text(), "reading") << "the carried error is the cause";

  const CodecError decode_error = CodecError::Decode{DecodeError::BadVarint};
  EXPECT_EQ(decode_error.text(), "malformed message: bad variable-length integer");
  const Error decode_as_error = to_error(decode_error);
  EXPECT_EQ(decode_as_error.display(), "malformed message: bad variable-length integer");
  ASSERT_NE(decode_as_error.cause(), nullptr);
  EXPECT_EQ(decode_as_error.cause()->text(), "bad variable-length integer");
}

// The sans-I/O reader, fed the way a stream might deliver bytes.
TEST(MessageReader, ReadsConsecutiveMessagesFedByteByByte) {
  const ClientMessage sent[] = {pad_hello(), key(4, true), ClientMessage::SetPaused{true}};
  Bytes stream;
  for (const ClientMessage& m : sent) {
    auto framed = frame_message(m);
    ASSERT_TRUE(framed.ok());
    stream.insert(stream.end(), framed->begin(), framed->end());
  }
  MessageReader<ClientMessage> reader;
  std::vector<ClientMessage> received;
  for (std::uint8_t byte : stream) {
    // It never asks for more than the current prefix or body lacks.
    ASSERT_LE(reader.buffer().size(), 16U);
    // The reader owns the buffer: the caller writes into the span from buffer() and then tells
    // commit how many bytes it wrote. The span has to be fetched again for each byte, since a
    // commit changes what is still lacking. The bound of 16 above is the length of the longest
    // body sent, that of pad_hello.
    reader.buffer()[0] = byte;
    // The result has three layers. An empty outer optional means that more bytes are needed, the
    // result inside it carries a codec error or success, and the inner optional holds the message.
    if (auto outcome = reader.commit(1)) {
      ASSERT_TRUE(outcome->ok());
      ASSERT_TRUE(outcome->value().has_value());
      received.push_back(*outcome->value());
    }
  }
  EXPECT_EQ(received, std::vector<ClientMessage>(std::begin(sent), std::end(sent)));
  // Ending exactly between two messages is a success without a message, not an error.
  auto end = reader.end_of_stream();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(MessageReader, OversizedPrefixAndEmptyBody) {
  {
    MessageReader<ClientMessage> reader;
    // The prefix alone is enough for the refusal. feed advances the span past what it consumed, so
    // two of the six bytes are left.
    Bytes data = bytes("FF FF FF FF 03 01");
    std::span<const std::uint8_t> rest(data);
    auto outcome = reader.feed(rest);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    ASSERT_TRUE(outcome->error().is<CodecError::TooLarge>());
    EXPECT_EQ(outcome->error().get_if<CodecError::TooLarge>()->size, 0xFFFFFFFFU);
    EXPECT_EQ(rest.size(), 2U);  // the body is left unread
  }
  {
    MessageReader<HostMessage> reader;
    // A length of zero completes the message as soon as the prefix is read. The empty body then
    // fails in decoding, since not even a variant index is there.
    Bytes data = bytes("00 00 00 00");
    std::span<const std::uint8_t> rest(data);
    auto outcome = reader.feed(rest);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    ASSERT_TRUE(outcome->error().is<CodecError::Decode>());
    EXPECT_EQ(outcome->error().get_if<CodecError::Decode>()->error, DecodeError::UnexpectedEnd);
  }
}

}  // namespace
}  // namespace corvel::core
