/*
 * Drives read_message() and write_message() over an in-memory pipe, where each message is a
 * four-byte big-endian body length followed by the body. The tests push raw bytes or write
 * messages, run the coroutine on the fixture's io_context, then look at the result, the recorded
 * writes and the unread bytes. Written bytes can be read back from the same pipe. Together they
 * fix the body limit on both sides, how a stream's end, a stream failure and a malformed body
 * differ, and that a read takes nothing beyond its own message.
 */
#include "corvel/core/async/message_io.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "support/memory_pipe.hpp"

namespace corvel::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::MemoryPipe;

class Framing : public ::testing::Test {
 protected:
  // The result has two layers: the outer one holds a codec error, and the inner optional is empty
  // when the stream ended before a whole prefix arrived.
  template <Message M>
  Result<std::optional<M>, CodecError> read() {
    return test::run(io_, read_message<M>(pipe_));
  }
  template <Message M>
  Result<void, CodecError> write(const M& message) {
    return test::run(io_, write_message(pipe_, message));
  }
  void push(const Bytes& bytes) { pipe_.push(bytes); }

  asio::io_context io_;
  // Built from io_, so it has to be declared after it: members are initialised in declaration
  // order.
  MemoryPipe pipe_{io_};
};

// A confirmation code whose body is exactly `size` bytes (index, 3-byte
// length, text), for sizes from 16,388 up.
HostMessage body_of_size(std::size_t size) {
  // The 4 is one index byte plus three length bytes. A shorter text would need fewer length bytes
  // and the body would miss the requested size; a size below 4 would wrap around.
  return HostMessage::ConfirmationCode{std::string(size - 4, '7')};
}

// value() relies on framing having succeeded, so this is only for messages within the size limit.
Bytes framed(const HostMessage& m) { return frame_message(m).value(); }

TEST_F(Framing, MessagesRoundTripInBothDirectionsWithOneWriteEach) {
  const HostMessage welcome = HostMessage::Welcome{"Mac", 1920, 1080, {"10.0.0.2"}};
  const ClientMessage hello =
      ClientMessage::Hello{ClientHello{1, "ab", "Pad", Credential::Pair{"t"}, Viewport{1, 2}}};
  ASSERT_TRUE(write(welcome).ok());
  ASSERT_TRUE(write(hello).ok());
  ASSERT_EQ(pipe_.writes().size(), 2U);
  EXPECT_EQ(pipe_.writes()[0], framed(welcome));  // prefix and body in one write

  // Both messages lie in one pipe, so they must be read in the order written, each with its own
  // type.
  auto host = read<HostMessage>();
  ASSERT_TRUE(host.ok()) << host.error().text();
  EXPECT_EQ(host->value(), welcome);
  auto client = read<ClientMessage>();
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ(client->value(), hello);
}

TEST_F(Framing, WritesBodyOf65536AndRefusesOneMoreWithoutWriting) {
  ASSERT_TRUE(write(body_of_size(MAX_MESSAGE_LEN)).ok());
  ASSERT_EQ(pipe_.writes().size(), 1U);
  // The limit counts the body alone; with the prefix, 65,540 bytes are written.
  EXPECT_EQ(pipe_.writes()[0].size(), 4 + MAX_MESSAGE_LEN);

  auto over = write(body_of_size(MAX_MESSAGE_LEN + 1));
  ASSERT_FALSE(over.ok());
  ASSERT_TRUE(over.error().is<CodecError::TooLarge>());
  EXPECT_EQ(over.error().get_if<CodecError::TooLarge>()->size, 65'537U);
  // Still the one write from before: the size is checked before any byte, even the prefix, reaches
  // the pipe.
  EXPECT_EQ(pipe_.writes().size(), 1U);

  // The stream stays usable: what was written reads back whole.
  auto back = read<HostMessage>();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->value(), body_of_size(MAX_MESSAGE_LEN));
}

TEST_F(Framing, ReadsBodyOf65536AndRefusesLargerPrefixWithoutReadingOn) {
  push(framed(body_of_size(MAX_MESSAGE_LEN)));
  auto exact = read<HostMessage>();
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->value(), body_of_size(MAX_MESSAGE_LEN));

  push({0x00, 0x01, 0x00, 0x01});  // 65,537
  push(Bytes(100, 0x00));
  auto over = read<HostMessage>();
  ASSERT_FALSE(over.ok());
  ASSERT_TRUE(over.error().is<CodecError::TooLarge>());
  EXPECT_EQ(over.error().get_if<CodecError::TooLarge>()->size, 65'537U);
  // The prefix is consumed but the 100 bytes after it are untouched, so the refusal rests on the
  // announced length alone.
  EXPECT_EQ(pipe_.unread(), 100U);
}

TEST_F(Framing, StreamEndingInPrefixIsNoneAndInsideBodyIsIo) {
  const Bytes message = framed(HostMessage::Denied{DenyReason::Rejected});  // 00 00 00 02 02 03
  struct Case {
    std::size_t sent;
    bool none;
  };
  // Up to 3 bytes leave the prefix incomplete, which counts as an ended stream just like 0 bytes.
  // From 4 on, the prefix has promised a two-byte body, so the end is an error.
  const Case cases[] = {{0, true}, {1, true}, {3, true}, {4, false}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // Each case has its own pipe, so the bytes and the end of one do not reach the next.
    MemoryPipe pipe(io_);
    pipe.push(std::span(message).first(c.sent));
    pipe.end();
    auto result = test::run(io_, read_message<HostMessage>(pipe));
    if (c.none) {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_FALSE(result->has_value());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().is<CodecError::Io>()) << result.error().text();
    }
  }
}

TEST_F(Framing, ReadsMessagesDeliveredInSmallChunksWithoutReadingAhead) {
  // No chunk is as long as the four-byte prefix, so the reader has to join several reads even
  // before it knows the length.
  pipe_.set_read_chunks({1, 2, 3});
  const ClientMessage first = ClientMessage::Input{InputEvent::Scroll{1.5F, -2.0F}};
  const ClientMessage second = ClientMessage::SetViewport{Viewport{390, 844}};
  push(frame_message(first).value());
  push(frame_message(second).value());
  push({0x00, 0x00});  // half of a third prefix
  auto a = read<ClientMessage>();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->value(), first);
  auto b = read<ClientMessage>();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->value(), second);
  // The half prefix is left in the pipe, which shows that a read asks for no more than its own
  // message.
  EXPECT_EQ(pipe_.unread(), 2U);
}

TEST_F(Framing, MalformedBodyIsDecodeAndIsConsumed) {
  push({0x00, 0x00, 0x00, 0x00});              // an empty body cannot hold a message
  push({0x00, 0x00, 0x00, 0x02, 0x03, 0x02});  // SetPaused with bool 02
  push({0x00, 0x00, 0x00, 0x01, 0x02});        // RequestKeyframe
  // The two bad bodies come back in the order pushed. A length of 0 passes the size check and
  // fails only in decoding.
  for (DecodeError expected : {DecodeError::UnexpectedEnd, DecodeError::BadBool}) {
    auto bad = read<ClientMessage>();
    ASSERT_FALSE(bad.ok());
    ASSERT_TRUE(bad.error().is<CodecError::Decode>()) << bad.error().text();
    EXPECT_EQ(bad.error().get_if<CodecError::Decode>()->error, expected);
  }
  // This works only because each bad body was consumed in full, leaving the stream at the start of
  // the next prefix.
  auto good = read<ClientMessage>();
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->value(), ClientMessage{ClientMessage::RequestKeyframe{}});
}

TEST_F(Framing, StreamFailuresAreIoCarryingTheStreamError) {
  // Half a prefix followed by a failure is an I/O error, whereas half a prefix followed by the end
  // of the stream is none.
  push({0x00, 0x00});
  pipe_.fail_reads(Error("stream reset by peer"));
  auto read_failure = read<ClientMessage>();
  ASSERT_FALSE(read_failure.ok());
  ASSERT_TRUE(read_failure.error().is<CodecError::Io>());
  EXPECT_EQ(read_failure.error().text(), "i/o: stream reset by peer");

  pipe_.fail_writes(Error("connection closed"));
  auto write_failure = write(HostMessage{HostMessage::Paired{std::string(64, 'a')}});
  ASSERT_FALSE(write_failure.ok());
  ASSERT_TRUE(write_failure.error().is<CodecError::Io>());
  // The stream's own text survives the conversion to a general Error, behind the same "i/o: "
  // start.
  EXPECT_EQ(to_error(write_failure.error()).display(), "i/o: connection closed");
}

TEST_F(Framing, ReadWaitsForBytesThatArriveLater) {
  const Bytes message = framed(HostMessage::ConfirmationCode{"123456"});
  // Deliver the message in two parts after the read has started waiting.
  asio::post(io_, [&] {
    // These handlers run only when read() below runs io_. The first part stops one byte short of a
    // full prefix, and the second is posted from within the first so the waiting read can run in
    // between.
    pipe_.push(std::span(message).first(3));
    asio::post(io_, [&] { pipe_.push(std::span(message).subspan(3)); });
  });
  auto result = read<HostMessage>();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->value(), HostMessage{HostMessage::ConfirmationCode{"123456"}});
}

}  // namespace
}  // namespace corvel::core
