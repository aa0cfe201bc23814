// A stranger's web page on loopback for the window tests: an HTTP server on
// 127.0.0.1 that counts every request it gets and answers each with a page
// that tries the application's bridge and reports on the console whether it
// was answered. The window must never ask it for anything.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace corvel::desktop::testing {

class LoopbackPageServer {
 public:
  LoopbackPageServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  LoopbackPageServer(const LoopbackPageServer&) = delete;
  LoopbackPageServer& operator=(const LoopbackPageServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++requests_;
      char request[4096];
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 1000) > 0) (void)::read(client, request, sizeof request);
      const std::string body =
          "<!doctype html><title>stranger</title><script>"
          "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvel;"
          "if (!h) console.log('corvel-test foreign no-bridge');"
          "else h.postMessage(JSON.stringify({name: 'create_pairing_link', args: {}})).then("
          "  (r) => console.log('corvel-test foreign answered ' + r),"
          "  (e) => console.log('corvel-test foreign refused ' + e));"
          "</script>";
      const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;  // owned here; joined before the socket closes
};

}  // namespace corvel::desktop::testing
