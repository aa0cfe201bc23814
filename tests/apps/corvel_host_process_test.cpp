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
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvel/core/framing.hpp"
#include "corvel/core/protocol.hpp"
#include "corvel/core/transport/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace core = corvel::core;
namespace transport = corvel::core::transport;

// Generous: these only separate an answer from a hang on a loaded machine.
constexpr auto kLimit = 20s;

// A child process with pipes on its standard input and output; its standard
// error goes to a file that failures print.
class Process {
 public:
  static std::unique_ptr<Process> spawn(const std::vector<std::string>& args, const fs::path& log) {
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0) return nullptr;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Input is only logged, whatever display the test machine has; logging
    // runs at its default level.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("DISPLAY=") && !entry.starts_with("CORVEL_LOG=")) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || err < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    return std::unique_ptr<Process>(new Process(pid, in[1], out[0], log));
  }

  ~Process() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Output up to and including the first occurrence of `marker`; none if the
  // output ends or `kLimit` passes first.
  std::optional<std::string> read_through(std::string_view marker) {
    const auto end = Clock::now() + kLimit;
    for (;;) {
      if (const auto at = buffer_.find(marker); at != std::string::npos) {
        std::string text = buffer_.substr(0, at + marker.size());
        buffer_.erase(0, at + marker.size());
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      std::array<char, 4096> chunk{};
      const ssize_t n = ::read(out_, chunk.data(), chunk.size());
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }

  std::optional<std::string> read_line() {
    auto line = read_through("\n");
    if (line) line->pop_back();
    return line;
  }

  void signal(int number) { ::kill(pid_, number); }

  // The exit status, or -1 when it was killed by a signal or did not exit in time.
  int wait_exit() {
    const auto end = Clock::now() + kLimit;
    while (Clock::now() < end) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string log() const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  Process(pid_t pid, int in, int out, fs::path log) : pid_(pid), in_(in), out_(out), log_(std::move(log)) {}

  pid_t pid_;
  int in_;
  int out_;
  fs::path log_;
  std::string buffer_;
  bool exited_ = false;
};

// The keys of a pairing link ("corvel://pair?h=…&p=…&f=…&t=…&n=…").
std::map<std::string, std::string> link_fields(const std::string& link) {
  std::map<std::string, std::string> fields;
  const auto query = link.find('?');
  if (query == std::string::npos) return fields;
  std::stringstream rest(link.substr(query + 1));
  for (std::string pair; std::getline(rest, pair, '&');) {
    const auto eq = pair.find('=');
    if (eq != std::string::npos) fields[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return fields;
}

// A device on loopback, driven step by step from the test thread.
class Device {
 public:
  Device() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Device() {
    control_ = {};
    conn_.reset();
    const auto end = Clock::now() + 5s;
    while (transport::live_connection_count() != 0 && Clock::now() < end) std::this_thread::sleep_for(5ms);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Dials the host named by `link` and asks to pair with its token.
  bool pair(const std::string& link, const std::string& id, const std::string& name) {
    auto fields = link_fields(link);
    const auto port = static_cast<std::uint16_t>(std::stoi(fields["p"]));
    return run([&]() -> asio::awaitable<bool> {
      const asio::ip::udp::endpoint host(asio::ip::make_address("127.0.0.1"), port);
      auto conn = co_await transport::connect(io_.get_executor(), host, fields["f"], transport::after(10s));
      if (!conn) co_return false;
      auto control = co_await (*conn)->open_bidi(transport::after(10s));
      if (!control) co_return false;
      conn_ = *conn;
      control_ = std::move(*control);
      core::ClientHello hello;
      hello.device_id = id;
      hello.device_name = name;
      hello.credential = core::Credential::Pair{fields["t"]};
      // A named message: g++ 12 mishandles temporaries inside a co_await.
      const core::ClientMessage message = core::ClientMessage::Hello{std::move(hello)};
      auto sent = co_await core::write_message<core::ClientMessage>(*control_.writer, message);
      co_return sent.ok();
    });
  }

  // The next message from the host, or none.
  std::optional<core::HostMessage> next() {
    return run([&]() -> asio::awaitable<std::optional<core::HostMessage>> {
      Reader reader(*control_.reader);
      auto r = co_await core::read_message<core::HostMessage>(reader);
      if (!r || !*r) co_return std::nullopt;
      co_return std::move(**r);
    });
  }

 private:
  class Reader final : public core::ByteReader {
   public:
    explicit Reader(transport::RecvStream& stream) : stream_(stream), deadline_(transport::after(kLimit)) {}
    asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
      return stream_.read_some(buffer, deadline_);
    }

   private:
    transport::RecvStream& stream_;
    transport::Deadline deadline_;
  };

  template <class F>
  auto run(F body) -> typename decltype(body())::value_type {
    return asio::co_spawn(io_, body(), asio::use_future).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<transport::Connection> conn_;
  transport::BidiStream control_;
};

class CorvelHostProcess : public ::testing::Test {
 protected:
  CorvelHostProcess() {
    dir_ = fs::temp_directory_path() / ("corvel-host-process-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~CorvelHostProcess() override {
    if (HasFailure() && host_) std::cerr << "corvel-host standard error:\n" << host_->log();
    host_.reset();
    fs::remove_all(dir_);
  }

  void start(std::vector<std::string> extra) {
    std::vector<std::string> args = {CORVEL_HOST_BINARY, "--data-dir", (dir_ / "data").string(), "--bind",
                                     "127.0.0.1:0", "--source", "test-pattern", "--name", "Test Box"};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = Process::spawn(args, dir_ / "stderr.txt");
    ASSERT_NE(host_, nullptr);
  }

  // --json: the answer to `command`, keeping the events read on the way.
  std::string answer(const std::string& command) {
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
      {R"({"cmd":"status"})", R"({"error":"unknown command \"status\""})"},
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

TEST_F(CorvelHostProcess, TerminalAsksBeforePairingAndRefusesOnceInputEnds) {
  start({"--advertise", "127.0.0.1"});
  const auto first = host_->read_through("Press Enter");
  ASSERT_TRUE(first);
  const auto at = first->find("corvel://pair?");
  ASSERT_NE(at, std::string::npos) << *first;
  const std::string link = first->substr(at, first->find('\n', at) - at);

  // Answered on the terminal: the question names the device and its code.
  {
    Device device;
    ASSERT_TRUE(device.pair(link, "device-1", "Tablet"));
    const auto code = device.next();
    ASSERT_TRUE(code && code->get_if<core::HostMessage::ConfirmationCode>());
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
