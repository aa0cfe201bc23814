// The portable parts of corvel-host: its command line and the QR code it
// draws on the terminal.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "qr.hpp"

namespace corvel::host_cli {
namespace {

core::Result<Options> parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(HostCliOptions, DefaultsAreTheProductsOwn) {
  auto options = parse({});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->bind, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 47820));
  EXPECT_FALSE(options->data_dir.has_value());
  EXPECT_FALSE(options->name.has_value());
  EXPECT_EQ(options->source, SourceKind::Screen);
  EXPECT_TRUE(options->advertise.empty());
  EXPECT_FALSE(options->json);
  EXPECT_FALSE(options->help);
}

TEST(HostCliOptions, ReadsEveryOptionInBothSpellings) {
  auto options = parse({"--json", "--data-dir", "/tmp/d", "--bind=127.0.0.1:0", "--name", "Desk One",
                        "--source=test-pattern", "--advertise", "127.0.0.1", "--advertise=10.0.0.7"});
  ASSERT_TRUE(options.ok()) << options.error().display();
  EXPECT_TRUE(options->json);
  EXPECT_EQ(options->data_dir, std::filesystem::path("/tmp/d"));
  EXPECT_EQ(options->bind, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(options->name, "Desk One");
  EXPECT_EQ(options->source, SourceKind::TestPattern);
  EXPECT_EQ(options->advertise, (std::vector<std::string>{"127.0.0.1", "10.0.0.7"}));
  // A later option of the same kind wins, except --advertise, which adds.
  auto again = parse({"--source", "test-pattern", "--source", "screen", "--help"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->source, SourceKind::Screen);
  EXPECT_TRUE(again->help);
}

TEST(HostCliOptions, BindTakesIpv4AndBracketedIpv6) {
  struct Case {
    const char* text;
    const char* address;  // null: refused
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:47820", "0.0.0.0", 47820},
      {"192.168.1.10:1", "192.168.1.10", 1},
      {"[::1]:65535", "::1", 65535},
      {"[::]:0", "::", 0},
      {"127.0.0.1", nullptr, 0},        // no port
      {"127.0.0.1:", nullptr, 0},       // empty port
      {"127.0.0.1:65536", nullptr, 0},  // out of range
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"::1:47820", nullptr, 0},          // IPv6 needs brackets
      {"[127.0.0.1]:47820", nullptr, 0},  // brackets are for IPv6
      {"[::1]47820", nullptr, 0},
      {"localhost:47820", nullptr, 0},  // addresses, not names
      {":47820", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto bind = parse_bind(c.text);
    if (c.address == nullptr) {
      ASSERT_FALSE(bind.ok()) << c.text;
      EXPECT_NE(bind.error().display().find(c.text), std::string::npos) << bind.error().display();
      continue;
    }
    ASSERT_TRUE(bind.ok()) << c.text << ": " << bind.error().display();
    EXPECT_EQ(bind->address(), asio::ip::make_address(c.address)) << c.text;
    EXPECT_EQ(bind->port(), c.port) << c.text;
  }
}

TEST(HostCliOptions, RefusalsNameTheArgument) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"--port", "1"}, "unknown argument \"--port\""},
      {{"extra"}, "unknown argument \"extra\""},
      {{"-j"}, "unknown argument \"-j\""},
      {{"--json=yes"}, "--json takes no value"},
      {{"--name"}, "--name needs a value"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--name="}, "--name needs a non-empty name"},
      {{"--data-dir", ""}, "--data-dir needs a directory"},
      {{"--source", "camera"}, "--source is screen or test-pattern, not \"camera\""},
      {{"--advertise", "::1"}, "--advertise wants an IPv4 address, not \"::1\""},
      {{"--advertise", "host.local"}, "--advertise wants an IPv4 address, not \"host.local\""},
      {{"--advertise", "10.0.0.256"}, "--advertise wants an IPv4 address, not \"10.0.0.256\""},
      {{"--bind", "nowhere"}, "--bind wants ADDR:PORT (\"[ADDR]:PORT\" for IPv6), not \"nowhere\""},
  };
  for (const auto& c : cases) {
    auto options = parse(c.args);
    ASSERT_FALSE(options.ok()) << c.error;
    EXPECT_EQ(options.error().display(), c.error);
  }
}

TEST(HostCliQr, DrawsTwoModuleRowsPerLineInsideTheQuietZone) {
  // 3 × 3: dark top-left, a dark column in the middle, dark bottom-right.
  const QrModules modules = {
      {true, true, false},
      {false, true, false},
      {false, true, true},
  };
  const std::string on = "\x1b[30;47m";
  const std::string off = "\x1b[0m\n";
  // Quiet zone 1: rows -1..3 in pairs (-1, 0), (1, 2), (3, 4), columns -1..3;
  // the last pair's lower row lies past the quiet zone and stays light.
  const std::string drawn = draw_half_blocks(modules, 1);
  const std::string want = on + " \u2584\u2584  " + off +  // above: light; below: row 0
                           on + "  \u2588\u2584 " + off +  // row 1 over row 2
                           on + "     " + off;             // quiet row over nothing
  EXPECT_EQ(drawn, want);
}

TEST(HostCliQr, EncodesAPairingLink) {
  const std::string link = "corvel://pair?h=192.168.1.20,100.101.102.103&p=47820&f=" + std::string(64, 'a') +
                           "&t=" + std::string(32, '0') + "&n=Office%20Mac";
  auto modules = qr_modules(link);
  ASSERT_TRUE(modules.ok()) << modules.error().display();
  const std::size_t size = modules->size();
  // A symbol is 21 + 4k modules square; this link needs more than version 1.
  EXPECT_GT(size, 21u);
  EXPECT_EQ((size - 21) % 4, 0u);
  for (const auto& row : *modules) ASSERT_EQ(row.size(), size);
  // The three finder patterns: a dark 7 × 7 ring with a light ring inside.
  for (const auto& [y0, x0] : {std::pair<std::size_t, std::size_t>{0, 0}, {0, size - 7}, {size - 7, 0}}) {
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_TRUE((*modules)[y0][x0 + i] && (*modules)[y0 + 6][x0 + i]);
      EXPECT_TRUE((*modules)[y0 + i][x0] && (*modules)[y0 + i][x0 + 6]);
    }
    EXPECT_FALSE((*modules)[y0 + 1][x0 + 1]);
    EXPECT_TRUE((*modules)[y0 + 3][x0 + 3]);
  }
}

}  // namespace
}  // namespace corvel::host_cli
