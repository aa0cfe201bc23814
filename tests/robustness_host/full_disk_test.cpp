// A pairing whose device record cannot be written: the host's data directory
// is on a genuinely full filesystem (a small tmpfs in a private mount
// namespace of a helper host process, see helper/full_disk_host_main.cpp).
// The user approves; the write fails for lack of space. The host says so in
// its log, the device gets nothing after its confirmation code, and the old
// device list stays as it was, with no temporary file beside it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvel/core/transport/endpoint.hpp"
#include "corvel/host/service/store.hpp"
#include "device/connection.hpp"
#include "support/process.hpp"

namespace corvel::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::HostMessage;
using core::transport::after;

std::string read_all(const fs::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(FullDisk, APairingThatCannotBeStoredFailsAndLeavesTheOldListWhole) {
  const fs::path root = fs::temp_directory_path() / ("corvel-full-disk-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "mnt");
  auto host = ::Process::spawn({CORVEL_TEST_FULL_DISK_HOST, (root / "mnt").string()}, root / "log.txt");
  ASSERT_NE(host, nullptr);
  auto ready = host->read_through("ready ");
  if (!ready) {
    const int status = host->wait_exit();
    if (status == 77) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    FAIL() << "the host did not start (" << status << "): " << host->log();
  }
  auto line = host->read_line();
  ASSERT_TRUE(line);
  std::istringstream words(*line);
  unsigned port = 0;
  std::string fingerprint, token;
  words >> port >> fingerprint >> token;
  // The helper's files, as seen inside its own mount namespace.
  const fs::path data =
      fs::path("/proc") / std::to_string(host->pid()) / "root" / (root / "mnt/data").relative_path();
  const std::string old_devices = read_all(data / "devices.json");
  ASSERT_NE(old_devices.find("old-device"), std::string::npos);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  auto pairing = [&]() -> asio::awaitable<void> {
    const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"),
                                          static_cast<std::uint16_t>(port));
    auto conn = co_await device::DeviceConnection::dial(address, fingerprint, after(5s));
    if (!conn) {
      ADD_FAILURE() << conn.error().display();
      co_return;
    }
    EXPECT_TRUE(co_await conn->send_hello(device::pairing_hello("new-device", "New", token)));
    auto code = co_await conn->next_message(after(5s));
    EXPECT_TRUE(code && *code && (*code)->get_if<HostMessage::ConfirmationCode>());
    // Approved by the helper; then the write fails, and nothing more comes:
    // the control stream ends or fails without a message.
    auto next = co_await conn->next_message(after(5s));
    EXPECT_FALSE(next && *next) << "the device was told something after its code";
    // The host's handler ends with the error: the connection closes with
    // code 0, as for any pairing that fails on the host's side.
    auto closed = co_await conn->connection()->wait_closed(after(5s));
    EXPECT_TRUE(closed && closed->by_peer && closed->kind == core::transport::CloseInfo::Kind::application &&
                closed->code == 0);
  };
  asio::co_spawn(io, pairing(), asio::use_future).get();

  // The user is told why the device did not appear.
  auto said = host->read_through("could not be stored: ");
  auto cause = host->read_line();
  EXPECT_TRUE(said && cause) << "no error for the failed write; standard error: " << host->log();
  if (said && cause) {
    EXPECT_NE(said->find("pairing New failed: the device could not be stored"), std::string::npos) << *said;
    EXPECT_NE(cause->find("No space left on device"), std::string::npos) << *cause;
  }

  EXPECT_EQ(read_all(data / "devices.json"), old_devices) << "the old list changed";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"devices.json", "identity.json"}))
      << "a temporary file was left";

  host.reset();  // killed by its PID
  // The device's connection ends its closing period before its thread stops.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (core::transport::live_connection_count() != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  work.reset();
  io.stop();
  thread.join();
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvel::host
