/*
 * Drives the host from JSON command lines and writes its answers and events as lines on the same
 * output. on_line parses a line into a variant and visits it, which picks the run overload for
 * that command; that overload calls the host and writes one answer. Events arrive separately
 * through on_event, and are still written after close().
 */
#include <algorithm>
#include <cctype>
#include <variant>

#include "corvel/host/api/host_json.hpp"
#include "frontend/frontend.hpp"

namespace corvel::host_cli {
namespace {

namespace host = corvel::host;

class JsonFrontend final : public Frontend {
 public:
  using Frontend::Frontend;

  void start(std::string_view ip, std::uint16_t port) override { line(host::listening_line(ip, port)); }

  void on_event(const host::HostEvent& event) override { line(host::compact(host::host_event_view(event))); }

  void on_line(std::string text) override {
    if (closed_) return;
    // This also holds for an empty line. The unsigned char parameter matters, since isspace is
    // undefined for negative values.
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; })) return;
    auto command = host::parse_command(text);
    if (!command) {
      line(host::error_line(command.error().display()));
      return;
    }
    // Overload resolution does the dispatch, so a new command type in the variant needs its own
    // run overload.
    std::visit([this](const auto& c) { run(c); }, command->value);
  }

  void on_input_end() override {
    if (!closed_) context_.quit();
  }

 private:
  host::HostControl& service() { return context_.host; }

  void run(const host::HostCommand::CreatePairingLink&) {
    auto list = context_.addresses();
    // Checked before the list is moved into the offer, so no offer is created without an address.
    if (list.empty()) {
      line(host::error_line(host::kNotOnNetwork));
      return;
    }
    line(host::ok_line(service().create_offer(std::move(list)).to_uri()));
  }
  void run(const host::HostCommand::RespondToPairing& c) {
    service().respond_to_pairing(c.request_id, c.approved);
    // A null result marks success for commands that have nothing to return.
    line(host::ok_line(nullptr));
  }
  void run(const host::HostCommand::Devices&) {
    auto devices = service().devices();
    line(devices ? host::ok_line(host::device_views(*devices)) : host::error_line(devices.error().display()));
  }
  void run(const host::HostCommand::RevokeDevice& c) {
    auto revoked = service().revoke_device(c.device_id);
    line(revoked ? host::ok_line(nullptr) : host::error_line(revoked.error().display()));
  }
  void run(const host::HostCommand::Disconnect&) {
    service().disconnect();
    line(host::ok_line(nullptr));
  }
  void run(const host::HostCommand::Quit&) {
    // The answer goes out before the program is asked to end.
    line(host::ok_line(nullptr));
    context_.quit();
  }
};

}  // namespace

std::unique_ptr<Frontend> make_json_frontend(FrontendContext context) {
  return std::make_unique<JsonFrontend>(std::move(context));
}

}  // namespace corvel::host_cli
