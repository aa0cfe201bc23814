/*
 * Turns lists of command-line words into device options through `parse_args` and checks both
 * outcomes: the filled-in fields and the exact error text. One test gives `pair` a long run of
 * options, including a script file on disk, and `connect` just the two it requires. The other
 * walks a table of faulty lines, each built from a valid base command plus extra words or given as
 * a whole line. Both go through one helper that adapts owned strings to the views the parser
 * takes.
 */
#include "device/cli.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::device {
namespace {

using namespace std::chrono_literals;

// The views borrow from `words`, which callers often pass as a temporary. Whatever the returned
// options keep must therefore be owned by them, since the tests read the fields after the words
// are gone.
Result<Options> parse(const std::vector<std::string>& words) {
  std::vector<std::string_view> args(words.begin(), words.end());
  return parse_args(args);
}

TEST(CommandLine, PairAndConnectTakeTheirOptions) {
  const std::string script =
      (std::filesystem::temp_directory_path() / ("corvel-device-cli-" + std::to_string(::getpid()) + ".txt"))
          .string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the parser opens it.
  std::ofstream(script) << "keyframe\n250ms close\n";
  auto pair = parse({"pair",
                     "corvel://pair?x",
                     "--connect",
                     "[::1]:4000",
                     "--state",
                     "s.json",
                     "--name",
                     "Pad",
                     "--viewport",
                     "390x844",
                     "--script",
                     script,
                     "--duration",
                     "0.5",
                     "--out",
                     "o.h264",
                     "--stop-stream-after",
                     "3",
                     "--no-read",
                     "--welcome-timeout",
                     "2"});
  // Removed ahead of the first ASSERT, which would leave the test early and the file behind. The
  // script checks below thus rely on steps already loaded during parsing.
  std::filesystem::remove(script);
  ASSERT_TRUE(pair.ok()) << pair.error().display();
  EXPECT_EQ(pair->mode, Options::Mode::Pair);
  EXPECT_EQ(pair->link, "corvel://pair?x");
  EXPECT_EQ(pair->remote, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 4000));
  EXPECT_EQ(pair->state_path, "s.json");
  EXPECT_EQ(pair->device_name, "Pad");
  EXPECT_EQ(pair->viewport, (core::Viewport{390, 844}));
  // ASSERT, not EXPECT, because the next line indexes the second step.
  ASSERT_EQ(pair->script.size(), 2u);
  EXPECT_EQ(pair->script[1].delay, 250ms);
  EXPECT_EQ(pair->duration, 500ms);
  EXPECT_EQ(pair->out, std::filesystem::path("o.h264"));
  EXPECT_EQ(pair->stop_stream_after, 3u);
  EXPECT_TRUE(pair->no_read);
  EXPECT_EQ(pair->welcome_timeout, 2000ms);

  auto connect = parse({"connect", "--state", "s.json", "--connect", "127.0.0.1:47820"});
  ASSERT_TRUE(connect.ok()) << connect.error().display();
  EXPECT_EQ(connect->mode, Options::Mode::Connect);
  EXPECT_EQ(connect->remote, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 47820));
  EXPECT_FALSE(connect->no_read);
  EXPECT_FALSE(connect->device_name);
}

TEST(CommandLine, MistakesAreExplained) {
  const std::vector<std::string> base = {"connect", "--state", "s.json", "--connect", "127.0.0.1:1"};
  struct Case {
    std::vector<std::string> extra;  // appended to `base`, or the whole line when `whole`
    bool whole;
    std::string error;
  };
  // In the rows marked false the base line already holds a valid `--connect`, so a bad second one
  // must be rejected on its own value. 65536 is one past the largest port, and `::1:80` lacks the
  // brackets that separate an IPv6 address from its port.
  const Case cases[] = {
      {{}, true, "missing command: pair or connect"},
      {{"listen"}, true, "unknown command \"listen\""},
      {{"pair", "--connect", "127.0.0.1:1"}, true, "pair needs the pairing link"},
      {{"connect", "--state", "s"}, true, "--connect ADDR:PORT is required"},
      {{"connect", "--connect", "127.0.0.1:1"}, true, "--state FILE is required"},
      {{"--connect", "127.0.0.1"}, false, "--connect wants ADDR:PORT, not \"127.0.0.1\""},
      {{"--connect", "::1:80"}, false, "--connect wants ADDR:PORT, not \"::1:80\""},
      {{"--connect", "localhost:80"}, false, "--connect wants ADDR:PORT, not \"localhost:80\""},
      {{"--connect", "127.0.0.1:0"}, false, "--connect wants ADDR:PORT, not \"127.0.0.1:0\""},
      {{"--connect", "127.0.0.1:65536"}, false, "--connect wants ADDR:PORT, not \"127.0.0.1:65536\""},
      {{"--duration", "-1"}, false, "--duration wants a number of seconds from 0 to 86400, not \"-1\""},
      {{"--duration", "1s"}, false, "--duration wants a number of seconds from 0 to 86400, not \"1s\""},
      {{"--stop-stream-after", "0"}, false, "--stop-stream-after wants a whole number from 1, not \"0\""},
      {{"--viewport", "390x"}, false, "--viewport wants WIDTHxHEIGHT, not \"390x\""},
      {{"--viewport", "390*844"}, false, "--viewport wants WIDTHxHEIGHT, not \"390*844\""},
      {{"--name"}, false, "--name needs a value"},
      {{"--fast", "1"}, false, "unknown option \"--fast\""},
      {{"extra"}, false, "unexpected argument \"extra\""},
      {{"--script", "/nonexistent/script"}, false, "reading /nonexistent/script: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.whole ? c.extra : base;
    if (!c.whole) words.insert(words.end(), c.extra.begin(), c.extra.end());
    auto parsed = parse(words);
    // A line that parses has no error to read, so the test stops here and prints the message it
    // expected.
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().display(), c.error);
  }
}

}  // namespace
}  // namespace corvel::device
