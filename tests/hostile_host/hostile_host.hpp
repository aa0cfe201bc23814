// A hostile host on loopback QUIC for the device-side programs: it admits one
// connection, reads the device's hello and then does whatever a test's
// behaviour says (odd codes, names, close reasons, address lists, frame
// streams it never finishes). Everything it sends goes to 127.0.0.1.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvel/core/async/message_io.hpp"
#include "corvel/core/pairing/pairing.hpp"
#include "corvel/core/transport/endpoint.hpp"

namespace corvel::hostile {

using namespace std::chrono_literals;
using core::ClientMessage;
using core::HostMessage;
using core::transport::after;
using core::transport::BidiStream;
using core::transport::Connection;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

inline const core::HostIdentity& identity() {
  static const core::HostIdentity id = [] {
    auto r = core::HostIdentity::generate();
    EXPECT_TRUE(r.ok());
    return *r;
  }();
  return id;
}

inline core::VideoFrame keyframe(std::uint64_t sequence) {
  core::VideoFrame f;
  f.header.sequence = sequence;
  f.header.timestamp_us = sequence * 16'666;
  f.header.keyframe = true;
  f.header.width = 64;
  f.header.height = 48;
  f.header.sps = {0x67, 0x64, 0x00, 0x0a};
  f.header.pps = {0x68, 0xee, 0x3c, 0x80};
  f.data = {0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00};
  return f;
}

// A `Welcome`'s list unless a test gives one. (Not a literal in the default
// argument: GCC 12 cannot initialise a coroutine's argument from one.)
inline const std::vector<std::string> kLoopbackOnly = {"127.0.0.1"};

// The host's side of the one connection.
struct HostSide {
  std::shared_ptr<Connection> conn;
  BidiStream control;
  core::ClientHello hello;

  asio::awaitable<bool> send(const HostMessage& message) {
    co_return (co_await core::write_message<HostMessage>(*control.writer, message)).ok();
  }
  asio::awaitable<bool> welcome(std::string host_name, std::vector<std::string> addresses = kLoopbackOnly) {
    HostMessage::Welcome w;
    w.host_name = std::move(host_name);
    w.width = 64;
    w.height = 48;
    w.addresses = std::move(addresses);
    const HostMessage message = std::move(w);
    co_return co_await send(message);
  }
  asio::awaitable<bool> send_frame(const core::VideoFrame& f) {
    auto content = core::encode_frame(f);
    auto stream = co_await conn->open_uni(after(5s));
    if (!content || !stream) co_return false;
    if (!co_await (*stream)->write(*content, after(5s))) co_return false;
    co_return (co_await (*stream)->finish()).ok();
  }
  // A frame stream opened and left with half a frame: never finished.
  asio::awaitable<std::shared_ptr<core::transport::SendStream>> hold_frame(const core::VideoFrame& f) {
    auto content = core::encode_frame(f);
    auto stream = co_await conn->open_uni(after(5s));
    if (!content || !stream) co_return nullptr;
    content->resize(content->size() / 2);
    (void)co_await (*stream)->write(*content, after(5s));
    co_return *stream;
  }
  // Waits for the device to end its half of the control stream (bounded).
  asio::awaitable<void> until_control_ends(std::chrono::milliseconds limit = 15s) {
    core::transport::BoundedReader reader(*control.reader, after(limit));
    for (;;) {
      auto r = co_await core::read_message<ClientMessage>(reader);
      if (!r || !*r) co_return;
    }
  }
};

using Behaviour = std::function<asio::awaitable<void>(HostSide&)>;

class HostileHostTest : public ::testing::Test {
 protected:
  HostileHostTest() : work_(asio::make_work_guard(io_)) {
    dir_ = fs::temp_directory_path() / ("corvel-hostile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto server = core::transport::server_endpoint(
        io_.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), identity());
    EXPECT_TRUE(server.ok());
    if (server) server_ = *server;
  }
  ~HostileHostTest() override {
    if (server_) server_->close();
    server_.reset();
    const auto end = core::transport::Clock::now() + 5s;
    while (core::transport::live_connection_count() != 0 && core::transport::Clock::now() < end)
      std::this_thread::sleep_for(5ms);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }

  // Serves one connection with `behaviour`, in the background.
  std::future<void> serve(Behaviour behaviour) { return asio::co_spawn(io_, serve_one(std::move(behaviour)), asio::use_future); }

  asio::ip::udp::endpoint address() const { return server_->local_address(); }

  asio::awaitable<void> serve_one(Behaviour behaviour) {
    auto incoming = co_await server_->accept();
    if (!incoming) co_return;
    auto conn = co_await (*incoming)->admit(after(5s));
    if (!conn) co_return;
    auto control = co_await (*conn)->accept_bidi(after(5s));
    if (!control) co_return;
    HostSide side{*conn, std::move(*control), {}};
    core::transport::BoundedReader reader(*side.control.reader, after(5s));
    auto hello = co_await core::read_message<ClientMessage>(reader);
    if (!hello || !*hello || !(*hello)->is<ClientMessage::Hello>()) co_return;
    side.hello = (*hello)->get_if<ClientMessage::Hello>()->hello;
    co_await behaviour(side);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;  // the host's; joined in the destructor
  std::shared_ptr<core::transport::ServerEndpoint> server_;
  fs::path dir_;
};

// What a terminal would act on or hide: an escape, another C0 or C1 control,
// a character that draws nothing.
inline bool has_raw_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
    for (std::string_view invisible : {"\u200b", "\u00ad", "\ufeff", "\u202e"}) {
      if (text.substr(i).starts_with(invisible)) return true;
    }
  }
  return false;
}

}  // namespace corvel::hostile
