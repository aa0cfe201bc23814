// corvel-host as a process: its JSON lines (commands, answers and events),
// a device pairing through them and through the terminal question, and a
// clean exit on SIGTERM, SIGINT and "quit". Devices dial it on loopback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvel/core/wire/protocol.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "device/connection.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
namespace core = corvel::core;
namespace transport = corvel::core::transport;

// A device on loopback, driven step by step from the test thread.
class Device {
 public:
  // The work guard keeps run() from returning while no coroutine is queued, so the thread stays
  // ready between steps. The context and the guard are declared before the thread because members
  // are built in that order and the thread uses the context at once.
  Device() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Device() {
    // The link goes first, while the io thread still runs, so that closing the connection can make
    // progress. The wait is bounded at 5 s, so a connection that never goes away delays the test
    // but cannot hang it.
    link_.reset();
    const auto end = Clock::now() + 5s;
    while (transport::live_connection_count() != 0 && Clock::now() < end) std::this_thread::sleep_for(5ms);
    // The join has to finish before the members are destroyed: the thread runs on io_, and
    // destroying a std::thread that is still joinable ends the program.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Dials the host named by `link` and asks to pair with its token.
  bool pair(const std::string& link, const std::string& id, const std::string& name) {
    auto fields = link_fields(link);
    const auto port = static_cast<std::uint16_t>(std::stoi(fields["p"]));
    // Capturing by reference is fine here because run() blocks until the coroutine has finished,
    // so these locals outlive it.
    return run([&]() -> asio::awaitable<bool> {
      const asio::ip::udp::endpoint host(asio::ip::make_address("127.0.0.1"), port);
      auto dialled =
          co_await corvel::device::DeviceConnection::dial(host, fields["f"], transport::after(10s));
      if (!dialled) co_return false;
      link_ = std::make_shared<corvel::device::DeviceConnection>(std::move(*dialled));
      core::ClientHello hello = corvel::device::pairing_hello(id, name, fields["t"]);
      auto sent = co_await link_->send_hello(std::move(hello));
      co_return sent.ok();
    });
  }

  // The next message from the host, or none.
  std::optional<core::HostMessage> next() {
    // Needs an earlier pair() whose dial succeeded, as that is what sets link_. A failed or
    // timed-out read and a read without a message both come back as nullopt, so callers cannot
    // tell them apart.
    return run([&]() -> asio::awaitable<std::optional<core::HostMessage>> {
      auto r = co_await link_->next_message(transport::after(kLimit));
      if (!r || !*r) co_return std::nullopt;
      co_return std::move(**r);
    });
  }

 private:
  template <class F>
  auto run(F body) -> typename decltype(body())::value_type {
    // The coroutine runs on the io thread while get() blocks the test thread, and an exception
    // thrown in it is rethrown here. The lambda lives in `body` for the whole wait, which keeps
    // its captures valid across each co_await.
    return asio::co_spawn(io_, body(), asio::use_future).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<corvel::device::DeviceConnection> link_;
};

class CorvelHostProcess : public ::testing::Test {
 protected:
  CorvelHostProcess() {
    // The process id separates test programs running at the same time, and the counter separates
    // the tests within one program. Clearing the directory first removes what an earlier run with
    // the same process id may have left.
    dir_ = fs::temp_directory_path() /
           ("corvel-host-process-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~CorvelHostProcess() override {
    // The log is printed before the host is released and before its stderr file is deleted with
    // the directory below.
    if (HasFailure() && host_) std::cerr << "corvel-host standard error:\n" << host_->log();
    host_.reset();
    fs::remove_all(dir_);
  }

  void start(std::vector<std::string> extra) {
    // Port 0 lets the system pick a free port, so tests can run side by side. The port actually
    // chosen has to be read from the listening line or from a pairing link.
    std::vector<std::string> args = {CORVEL_HOST_BINARY, "--data-dir",  (dir_ / "data").string(),
                                     "--bind",           "127.0.0.1:0", "--source",
                                     "test-pattern",     "--name",      "Test Box"};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = Process::spawn(args, dir_ / "stderr.txt");
    ASSERT_NE(host_, nullptr);
  }

  // --json: the answer to `command`, keeping the events read on the way.
  std::string answer(const std::string& command) {
    // Answers carry no id, so a line counts as the answer just because it has an "ok" or "error"
    // key. This works with one command outstanding at a time. Other lines, even ones that are not
    // JSON, are queued for event().
    if (!host_->send(command)) return "(not sent)";
    for (;;) {
      auto line = host_->read_line();
      if (!line) return "(no answer)";
      const auto json = nlohmann::json::parse(*line, nullptr, false);
      if (json.is_object() && (json.contains("ok") || json.contains("error"))) return *line;
      events_.push_back(*line);
    }
  }

  // --json: the next event line of `type`, skipping (and dropping) others.
  std::optional<nlohmann::json> event(const std::string& type) {
    for (;;) {
      std::string line;
      // Lines that answer() set aside are older than those still in the pipe, so they are looked
      // at first. Skipped lines are gone for good: ask for events in the order they arrive.
      if (!events_.empty()) {
        line = events_.front();
        events_.pop_front();
      } else if (auto read = host_->read_line()) {
        line = *read;
      } else {
        return std::nullopt;
      }
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json.value("type", "") == type) {
        // The raw line is kept because the parsed object sorts its keys, and the tests compare the
        // order in which the host wrote them.
        raw_event_ = line;
        return json;
      }
    }
  }

  static inline std::atomic<int> counter_{0};
  fs::path dir_;
  std::unique_ptr<Process> host_;
  std::deque<std::string> events_;
  std::string raw_event_;  // the line of the last event found
};

TEST_F(CorvelHostProcess, JsonModeAnswersEachCommandOnOneLineAndEndsOnSigterm) {
  start({"--json", "--advertise", "127.0.0.1", "--advertise", "127.0.0.2"});
  auto listening = host_->read_line();
  ASSERT_TRUE(listening);
  const std::string prefix = R"({"type":"listening","address":"127.0.0.1:)";
  ASSERT_TRUE(listening->starts_with(prefix)) << *listening;
  const std::string port = listening->substr(prefix.size(), listening->size() - prefix.size() - 2);
  EXPECT_NE(port, "0");

  struct Case {
    const char* command;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"devices"})", R"({"ok":[]})"},
      {R"({"cmd":"respond_to_pairing","requestId":99,"approved":true})", R"({"ok":null})"},
      {R"({"cmd":"disconnect"})", R"({"ok":null})"},
      {R"({"cmd":"respond_to_pairing","requestId":1})", R"({"error":"missing argument \"approved\""})"},
      {R"({"cmd":"frobnicate"})", R"({"error":"unknown command \"frobnicate\""})"},
      {"{\"cmd\":", R"({"error":"malformed JSON"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.command), c.answer) << c.command;

  // The advertised addresses come after whatever the interfaces offer.
  const std::string link_answer = answer(R"({"cmd":"create_pairing_link"})");
  const auto link = nlohmann::json::parse(link_answer, nullptr, false);
  ASSERT_TRUE(link.is_object() && link["ok"].is_string()) << link_answer;
  auto fields = link_fields(link["ok"].get<std::string>());
  EXPECT_TRUE(fields["h"].ends_with("127.0.0.1,127.0.0.2")) << fields["h"];
  EXPECT_EQ(fields["p"], port);
  EXPECT_EQ(fields["f"].size(), 64u);
  EXPECT_EQ(fields["t"].size(), 32u);
  EXPECT_EQ(fields["n"], "Test%20Box");

  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait_exit(), 0);
}

TEST_F(CorvelHostProcess, JsonModePairsADeviceListsItAndRevokesIt) {
  start({"--json", "--advertise", "127.0.0.1"});
  ASSERT_TRUE(host_->read_line());  // listening
  const auto link = nlohmann::json::parse(answer(R"({"cmd":"create_pairing_link"})"), nullptr, false);
  ASSERT_TRUE(link.is_object() && link["ok"].is_string());

  Device device;
  ASSERT_TRUE(device.pair(link["ok"].get<std::string>(), "device-1", "Tablet"));
  const auto code = device.next();
  ASSERT_TRUE(code && code->get_if<core::HostMessage::ConfirmationCode>());
  const auto request = event("pairRequest");
  ASSERT_TRUE(request);
  // The first id of a fresh host, the same code the device shows, keys in order.
  EXPECT_EQ(raw_event_, R"({"type":"pairRequest","requestId":1,"deviceName":"Tablet","code":")" +
                            code->get_if<core::HostMessage::ConfirmationCode>()->code + "\"}");

  EXPECT_EQ(answer(R"({"cmd":"respond_to_pairing","requestId":1,"approved":true})"), R"({"ok":null})");
  const auto paired = device.next();
  ASSERT_TRUE(paired && paired->get_if<core::HostMessage::Paired>());
  ASSERT_TRUE(event("pairRequestEnded"));
  EXPECT_EQ(raw_event_, R"({"type":"pairRequestEnded","requestId":1})");

  EXPECT_EQ(answer(R"({"cmd":"devices"})"), R"({"ok":[{"deviceId":"device-1","name":"Tablet"}]})");
  // The desktop application's commands, with its answers.
  const std::string status = answer(R"({"cmd":"status"})");
  EXPECT_TRUE(status.starts_with(R"({"ok":{"running":true,"addresses":[)")) << status;
  EXPECT_NE(status.find(R"("devices":[{"deviceId":"device-1","name":"Tablet"}],"port":null,"tray":true}})"),
            std::string::npos)
      << status;
  EXPECT_EQ(answer(R"({"cmd":"set_fit_to_iphone","enabled":false})"), R"({"ok":null})");
  EXPECT_NE(answer(R"({"cmd":"get_settings"})").find(R"("fitToIphone":false)"), std::string::npos);
  EXPECT_EQ(answer(R"({"cmd":"revoke_device","deviceId":"device-1"})"), R"({"ok":null})");
  EXPECT_EQ(answer(R"({"cmd":"devices"})"), R"({"ok":[]})");

  EXPECT_EQ(answer(R"({"cmd":"quit"})"), R"({"ok":null})");
  EXPECT_EQ(host_->wait_exit(), 0);
}

TEST_F(CorvelHostProcess, JsonModeQuitsAtEndOfInput) {
  start({"--json"});
  ASSERT_TRUE(host_->read_line());  // listening
  host_->close_input();
  EXPECT_EQ(host_->wait_exit(), 0);
}

// A damaged identity file stops the host with an error that names the file;
// neither the error nor any other output shows a part of the key in it.
TEST_F(CorvelHostProcess, DamagedIdentityStopsTheHostWithoutShowingTheKey) {
  const std::string key = "5f3e9a7c1d2b4e6f8a0c2e4f6a8b0d2f5f3e9a7c1d2b4e6f8a0c2e4f6a8b0d2f";
  fs::create_directories(dir_ / "data");
  const std::string whole = R"({"certificate":"30820102","private_key":")" + key + R"("})";
  std::ofstream(dir_ / "data" / "identity.json") << whole.substr(0, whole.size() - 3);
  start({"--json"});
  EXPECT_EQ(host_->wait_exit(), 1);
  std::string output;
  while (auto line = host_->read_line()) output += *line + "\n";
  output += host_->log();
  EXPECT_THAT(output, HasSubstr("host did not start: " + (dir_ / "data" / "identity.json").string() +
                                ": parse error at byte"));
  for (std::size_t at = 0; at + 6 <= key.size(); ++at) {
    ASSERT_EQ(output.find(key.substr(at, 6)), std::string::npos) << output;
  }
}

TEST_F(CorvelHostProcess, TerminalAsksBeforePairingAndRefusesOnceInputEnds) {
  start({"--advertise", "127.0.0.1"});
  const auto first = host_->read_through("Press Enter");
  ASSERT_TRUE(first);
  const auto at = first->find("corvel://pair?");
  ASSERT_NE(at, std::string::npos) << *first;
  // The link stands on a line of its own, so it runs from the scheme to the next line break.
  const std::string link = first->substr(at, first->find('\n', at) - at);

  // Answered on the terminal: the question names the device and its code.
  {
    Device device;
    ASSERT_TRUE(device.pair(link, "device-1", "Tablet"));
    const auto code = device.next();
    ASSERT_TRUE(code && code->get_if<core::HostMessage::ConfirmationCode>());
    // The question ends without a line break, so it is read up to its marker rather than as a
    // line. The text still unread after "Press Enter" comes in front of it, hence ends_with below.
    const auto question = host_->read_through("[y/N] ");
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->ends_with("Pair \"Tablet\"? code " +
                                    code->get_if<core::HostMessage::ConfirmationCode>()->code + " [y/N] "))
        << *question;
    ASSERT_TRUE(host_->send(" Y "));
    const auto paired = device.next();
    EXPECT_TRUE(paired && paired->get_if<core::HostMessage::Paired>());
    EXPECT_TRUE(host_->read_through("Approved.\n"));
  }

  // An empty line makes a new link; with input closed, nobody can approve.
  ASSERT_TRUE(host_->send(""));
  const auto second = host_->read_through("Press Enter");
  ASSERT_TRUE(second);
  const auto at2 = second->find("corvel://pair?");
  ASSERT_NE(at2, std::string::npos) << *second;
  const std::string link2 = second->substr(at2, second->find('\n', at2) - at2);
  EXPECT_NE(link_fields(link2)["t"], link_fields(link)["t"]);
  // Unlike in JSON mode, the end of input must not stop the host: it still has to take the next
  // device, send it a code and then deny it, until SIGINT ends the process.
  host_->close_input();
  {
    Device device;
    ASSERT_TRUE(device.pair(link2, "device-2", "Phone"));
    const auto code = device.next();
    ASSERT_TRUE(code && code->get_if<core::HostMessage::ConfirmationCode>());
    const auto denied = device.next();
    ASSERT_TRUE(denied && denied->get_if<core::HostMessage::Denied>());
    EXPECT_EQ(denied->get_if<core::HostMessage::Denied>()->reason, core::DenyReason::Rejected);
    EXPECT_TRUE(host_->read_through("\"Phone\" refused"));
  }

  host_->signal(SIGINT);
  EXPECT_EQ(host_->wait_exit(), 0);
}

}  // namespace
