#include <algorithm>
#include <cctype>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "corvel/core/log.hpp"
#include "corvel/core/utf8.hpp"
#include "corvel/host/api/host_json.hpp"
#include "frontend/frontend.hpp"
#include "qr.hpp"

namespace corvel::host_cli {
namespace {

namespace host = corvel::host;

class TerminalFrontend final : public Frontend {
 public:
  TerminalFrontend(FrontendContext context, std::string host_name)
      : Frontend(std::move(context)), host_name_(std::move(host_name)) {}

  void start(std::string_view ip, std::uint16_t port) override {
    // An IPv6 address contains colons, so it is bracketed to keep the port apart: "::1" and 80
    // give "[::1]:80".
    const bool v6 = ip.find(':') != std::string_view::npos;
    const std::string address = v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
    line("Corvel host \"" + host_name_ + "\" listening on " + address);
    show_link();
  }

  void on_event(const host::HostEvent& event) override {
    if (const auto* request = event.get_if<host::HostEvent::PairRequest>()) {
      if (closed_) return;
      if (input_ended_) {
        refuse(*request);
        return;
      }
      pending_.push_back(*request);
      if (pending_.size() == 1) prompt();
    } else if (const auto* ended = event.get_if<host::HostEvent::PairRequestEnded>()) {
      const auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const auto& r) { return r.request_id == ended->request_id; });
      if (it == pending_.end()) return;  // answered here
      const bool asked = it == pending_.begin();
      line((asked ? "\n" : "") + std::string("Pair request from \"") + core::printable_text(it->device_name) +
           "\" ended.");
      pending_.erase(it);
      if (asked && !pending_.empty()) prompt();
    } else if (const auto* started = event.get_if<host::HostEvent::SessionStarted>()) {
      line("Streaming to \"" + core::printable_text(started->device_name) + "\".");
    } else if (event.get_if<host::HostEvent::SessionEnded>() != nullptr) {
      line("Session ended.");
    } else if (const auto* failed = event.get_if<host::HostEvent::CaptureFailed>()) {
      line("Capture failed: " + failed->message);
    }
  }

  void on_line(std::string text) override {
    if (closed_) return;
    if (pending_.empty()) {
      if (text.find_first_not_of(" \t") == std::string::npos) show_link();
      return;
    }
    // Copied and removed before the host is called, so an ended event for this request finds
    // nothing in the queue and prints nothing.
    const auto request = pending_.front();
    pending_.pop_front();
    std::string answer;
    for (const char c : text) {
      if (c != ' ' && c != '\t')
        answer.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // Blanks are dropped and case is folded, so " Y " approves. Anything else, including an empty
    // line, refuses.
    const bool approve = answer == "y" || answer == "yes";
    context_.host.respond_to_pairing(request.request_id, approve);
    line(approve ? "Approved." : "Refused.");
    if (!pending_.empty()) prompt();
  }

  // Nobody can answer any more: refuse what waits and what comes.
  void on_input_end() override {
    // Set even when closed, and before the queue is emptied, so that later requests take the
    // refusing path in on_event.
    input_ended_ = true;
    if (closed_) return;
    // Ends the line of the prompt that is still open.
    if (!pending_.empty()) line("");
    for (const auto& request : pending_) refuse(request);
    pending_.clear();
  }

 private:
  void show_link() {
    auto list = context_.addresses();
    if (list.empty()) {
      line(std::string(host::kNotOnNetwork) +
           " Give the address devices reach this host at with --advertise ADDR.");
      return;
    }
    const std::string link = context_.host.create_offer(std::move(list)).to_uri();
    std::string text = "Scan this code with the device (the link works once, for 5 minutes):\n";
    // The QR code is optional: if it cannot be made, the reason is logged and the link is still
    // printed as text.
    if (auto modules = qr_modules(link)) {
      text += draw_half_blocks(*modules);
    } else {
      core::log::get("host-cli")->warn("no QR code: {}", modules.error());
    }
    text += link + "\n";
    text += "Press Enter for a new pairing link, Ctrl-C to quit.\n";
    write(text);
  }

  void refuse(const host::HostEvent::PairRequest& request) {
    context_.host.respond_to_pairing(request.request_id, false);
    line("Pair request from \"" + core::printable_text(request.device_name) +
         "\" refused: no terminal input to answer it.");
  }

  void prompt() {
    const auto& request = pending_.front();
    write("Pair \"" + core::printable_text(request.device_name) + "\"? code " + request.code + " [y/N] ");
  }

  const std::string host_name_;
  std::deque<host::HostEvent::PairRequest> pending_;
  bool input_ended_ = false;
};

}  // namespace

std::unique_ptr<Frontend> make_terminal_frontend(FrontendContext context, std::string host_name) {
  return std::make_unique<TerminalFrontend>(std::move(context), std::move(host_name));
}

}  // namespace corvel::host_cli
