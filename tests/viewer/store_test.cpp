// The viewer's paired hosts on disk and its command line.
#include "viewer/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "viewer/options.hpp"

namespace corvel::viewer {
namespace {

namespace fs = std::filesystem;

class ViewerStore : public ::testing::Test {
 protected:
  ViewerStore() : dir_(fs::temp_directory_path() / ("corvel-viewer-store-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
  }
  ~ViewerStore() override { fs::remove_all(dir_); }

  static HostEntry entry(char fill, std::string host_name, std::vector<std::string> addresses) {
    HostEntry e;
    e.state.device_id = "dev";
    e.state.device_name = "Laptop";
    e.state.secret = std::string(64, 'a');
    e.state.host_fingerprint = std::string(64, fill);
    e.state.host_name = std::move(host_name);
    for (const auto& a : addresses) e.addresses.push_back(parse_address_lines(a).at(0));
    return e;
  }

  fs::path dir_;
};

TEST_F(ViewerStore, OneEntryPerHostPrivateAndFoundAgain) {
  // A umask that lets everything through: privacy must not depend on it.
  struct Umask {
    mode_t saved = ::umask(0);
    ~Umask() { ::umask(saved); }
  } umask;
  HostStore store(dir_ / "viewer");
  EXPECT_FALSE(store.pick(std::nullopt).ok());
  const HostEntry desk = entry('b', "Desk", {"127.0.0.1:4000", "[::1]:4000"});
  ASSERT_TRUE(store.save(desk).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later modification time
  const HostEntry lab = entry('c', "Lab", {"127.0.0.2:5000"});
  ASSERT_TRUE(store.save(lab).ok());

  // The folder and both files of an entry are the user's alone.
  for (const auto& [name, mode] :
       std::vector<std::pair<std::string, unsigned>>{{"", 0700u},
                                                     {std::string(64, 'b') + ".json", 0600u},
                                                     {std::string(64, 'b') + ".addresses", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "viewer" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, mode) << name;
  }

  auto found = store.find(std::string(64, 'b'));
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->state, desk.state);
  EXPECT_EQ((*found)->addresses, desk.addresses);
  EXPECT_FALSE(store.find(std::string(64, 'd'))->has_value());
  EXPECT_FALSE(store.find("../../etc/passwd")->has_value());

  EXPECT_EQ(store.pick(std::nullopt)->state.host_name, "Lab") << "the last saved";
  EXPECT_EQ(store.pick("Desk")->state.host_name, "Desk");
  EXPECT_EQ(store.pick("bbbb")->state.host_name, "Desk") << "by the start of the fingerprint";
  EXPECT_FALSE(store.pick("Attic").ok());

  // After a session the addresses change and the secret stays; a list left
  // readable by others (as older versions wrote it) becomes private.
  const fs::path addresses = dir_ / "viewer" / (desk.state.host_fingerprint + ".addresses");
  ::chmod(addresses.c_str(), 0644);
  ASSERT_TRUE(store.save_addresses(desk.state.host_fingerprint, lab.addresses).ok());
  struct stat st {};
  ASSERT_EQ(::stat(addresses.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "viewer"), fs::directory_iterator{}), 4)
      << "no temporary file left behind";
  EXPECT_EQ((*store.find(desk.state.host_fingerprint))->addresses, lab.addresses);
  EXPECT_EQ((*store.find(desk.state.host_fingerprint))->state.secret, desk.state.secret);
}

TEST_F(ViewerStore, AddressLinesSkipWhatDoesNotParse) {
  const auto a = parse_address_lines("127.0.0.1:1\n\nnonsense\n127.0.0.1:1\n[::1]:2\n10.0.0.1\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].port(), 2);
}

TEST(ViewerOptions, CommandsAndOptions) {
  const fs::path fallback = "/xdg/corvel-viewer";
  struct Case {
    std::vector<std::string_view> args;
    const char* error;  // a part of the message; null when it parses
  };
  const std::vector<Case> cases = {
      {{"pair", "corvel://pair?x", "--connect", "127.0.0.1:47000", "--size", "800x600"}, nullptr},
      {{"connect"}, nullptr},
      {{"connect", "Desk", "--fullscreen", "--stats", "--data-dir", "/tmp/x"}, nullptr},
      {{}, nullptr},        // the last host paired, else the window asks for a link
      {{"pair"}, nullptr},  // the window asks for the link
      {{"pair", "--name", "L"}, nullptr},
      {{"--stats"}, nullptr},
      {{"watch"}, "unknown command"},
      {{"connect", "--connect", "nowhere"}, "--connect nowhere"},
      {{"connect", "--size", "10x10"}, "--size is WIDTHxHEIGHT"},
      {{"connect", "--name"}, "--name needs a value"},
      {{"connect", "--bogus"}, "unknown option"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_viewer_args(c.args, fallback);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.ok()) << parsed.error().display();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.error;
      EXPECT_NE(parsed.error().display().find(c.error), std::string::npos) << parsed.error().display();
    }
  }
  auto pair = parse_viewer_args(std::vector<std::string_view>{"pair", "L", "--connect", "127.0.0.1:47000",
                                                              "--size", "800x600", "--name", "Laptop"},
                                fallback);
  ASSERT_TRUE(pair.ok());
  EXPECT_TRUE(pair->link.pair);
  EXPECT_EQ(pair->link.link, "L");
  ASSERT_EQ(pair->link.connect.size(), 1u);
  EXPECT_EQ(pair->link.connect[0].port(), 47000);
  EXPECT_EQ(pair->width, 800);
  EXPECT_EQ(pair->link.device_name, "Laptop");
  EXPECT_EQ(pair->link.data_dir, fallback);
  auto ask = parse_viewer_args(std::vector<std::string_view>{"pair", "--size", "800x600"}, fallback);
  ASSERT_TRUE(ask.ok());
  EXPECT_TRUE(ask->link.pair);
  EXPECT_EQ(ask->link.link, "") << "no link: the window asks";
  auto bare = parse_viewer_args(std::vector<std::string_view>{}, fallback);
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->link.pair);
  EXPECT_FALSE(bare->link.host);
  auto connect =
      parse_viewer_args(std::vector<std::string_view>{"connect", "Desk", "--data-dir", "/tmp/x"}, fallback);
  ASSERT_TRUE(connect.ok());
  EXPECT_EQ(connect->link.host, "Desk");
  EXPECT_EQ(connect->link.data_dir, "/tmp/x");
}

}  // namespace
}  // namespace corvel::viewer
