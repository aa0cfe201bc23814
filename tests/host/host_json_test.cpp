// The headless host's JSON lines: commands parsed into typed values with
// errors that name the fault, answers and events as compact objects whose
// keys come in a fixed order.
#include "corvel/host/api/host_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvel/host/service/host.hpp"

namespace corvel::host {
namespace {

using Cmd = HostCommand;

// A row pairs one input line with the whole typed command it must become, so a wrong alternative
// and a wrong argument both fail the same comparison.
struct ParseCase {
  const char* line;
  HostCommand expected;
};

// One row puts "cmd" after its arguments, so the parser must not depend on reading the command
// name first. The largest id, 18446744073709551615, is 2^64 - 1 and would lose digits if it passed
// through a double.
TEST(HostJsonCommand, ParsesEveryCommandWithItsArguments) {
  const std::vector<ParseCase> cases = {
      {R"({"cmd":"create_pairing_link"})", {Cmd::CreatePairingLink{}}},
      {R"({"cmd":"devices"})", {Cmd::Devices{}}},
      {R"({"cmd":"disconnect"})", {Cmd::Disconnect{}}},
      {R"({"cmd":"quit"})", {Cmd::Quit{}}},
      {R"({"cmd":"respond_to_pairing","requestId":1,"approved":true})", {Cmd::RespondToPairing{1, true}}},
      {R"({"approved":false,"requestId":7,"cmd":"respond_to_pairing"})", {Cmd::RespondToPairing{7, false}}},
      // The whole unsigned 64-bit range, as the host's ids are.
      {R"({"cmd":"respond_to_pairing","requestId":18446744073709551615,"approved":true})",
       {Cmd::RespondToPairing{18446744073709551615ULL, true}}},
      {R"({"cmd":"revoke_device","deviceId":"dev-1"})", {Cmd::RevokeDevice{"dev-1"}}},
      {R"({"cmd":"revoke_device","deviceId":""})", {Cmd::RevokeDevice{""}}},
      // Keys beyond the command's own are ignored; white space around is fine.
      {R"(  {"cmd":"disconnect","deviceId":3}  )", {Cmd::Disconnect{}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command(c.line);
    // An assertion rather than an expectation, because the next line dereferences the result,
    // which holds a value only on success. The streamed error is evaluated only when the assertion
    // fails.
    ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error().display();
    EXPECT_EQ(*parsed, c.expected) << c.line;
  }
}

// The error is compared as the complete display text, so a change of wording or quoting in the
// parser breaks the row.
struct RefuseCase {
  const char* line;
  const char* error;
};

// The rows follow the stages of a parse: one whole JSON value with nothing after it, then an
// object with a string "cmd", then a known name (case matters, "Quit" is unknown), then the
// arguments. A key that is present but null counts as a wrong type, not as missing. The id
// 18446744073709551616 is one above the 64-bit maximum and must be refused instead of wrapping to
// 0.
TEST(HostJsonCommand, RefusesMalformedCommandsNamingTheFault) {
  const std::vector<RefuseCase> cases = {
      {"", "malformed JSON"},
      {"{\"cmd\":\"quit\"", "malformed JSON"},
      {"{\"cmd\":\"quit\"} {}", "malformed JSON"},
      {"[\"quit\"]", "a command must be a JSON object"},
      {"\"quit\"", "a command must be a JSON object"},
      {"{}", "missing \"cmd\""},
      {R"({"command":"quit"})", "missing \"cmd\""},
      {R"({"cmd":1})", "\"cmd\" must be a string"},
      {R"({"cmd":null})", "\"cmd\" must be a string"},
      {R"({"cmd":"status"})", "unknown command \"status\""},
      {R"({"cmd":"Quit"})", "unknown command \"Quit\""},
      {R"({"cmd":"respond_to_pairing","approved":true})", "missing argument \"requestId\""},
      {R"({"cmd":"respond_to_pairing","requestId":1})", "missing argument \"approved\""},
      {R"({"cmd":"respond_to_pairing","requestId":-1,"approved":true})",
       "argument \"requestId\" must be an unsigned 64-bit integer"},
      {R"({"cmd":"respond_to_pairing","requestId":1.5,"approved":true})",
       "argument \"requestId\" must be an unsigned 64-bit integer"},
      {R"({"cmd":"respond_to_pairing","requestId":18446744073709551616,"approved":true})",
       "argument \"requestId\" must be an unsigned 64-bit integer"},
      {R"({"cmd":"respond_to_pairing","requestId":"1","approved":true})",
       "argument \"requestId\" must be an unsigned 64-bit integer"},
      {R"({"cmd":"respond_to_pairing","requestId":1,"approved":"yes"})",
       "argument \"approved\" must be a boolean"},
      {R"({"cmd":"respond_to_pairing","requestId":1,"approved":1})",
       "argument \"approved\" must be a boolean"},
      {R"({"cmd":"revoke_device"})", "missing argument \"deviceId\""},
      {R"({"cmd":"revoke_device","deviceId":42})", "argument \"deviceId\" must be a string"},
      {R"({"cmd":"revoke_device","deviceId":null})", "argument \"deviceId\" must be a string"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command(c.line);
    // Stops here on an accepted line, since a successful result has no error for the next line to
    // show.
    ASSERT_FALSE(parsed.ok()) << c.line;
    EXPECT_EQ(parsed.error().display(), c.error) << c.line;
  }
}

// A null pointer becomes JSON null, which keeps the "ok" key present in an answer that carries no
// data.
TEST(HostJsonAnswer, OkAndErrorLinesAreCompact) {
  EXPECT_EQ(ok_line(nullptr), R"({"ok":null})");
  EXPECT_EQ(ok_line("corvel://pair?h=&p=1"), R"({"ok":"corvel://pair?h=&p=1"})");
  EXPECT_EQ(ok_line(nlohmann::ordered_json::array()), R"({"ok":[]})");
  // Pins the wording of the constant together with its wrapping.
  EXPECT_EQ(error_line(kNotOnNetwork), R"({"error":"This Mac isn't on a network."})");
  // Quotes, line breaks and non-ASCII text stay on one line.
  EXPECT_EQ(error_line("a \"b\"\nc é"), "{\"error\":\"a \\\"b\\\"\\nc é\"}");
  // A text that is not UTF-8 (an OS message, a device name) is still written.
  EXPECT_EQ(error_line("bad \xff byte"), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

// Without the brackets, ::1 with port 5000 would read ::1:5000, which is itself a valid IPv6
// address.
TEST(HostJsonAnswer, ListeningLineBracketsIpv6) {
  EXPECT_EQ(listening_line("127.0.0.1", 47820), R"({"type":"listening","address":"127.0.0.1:47820"})");
  EXPECT_EQ(listening_line("::1", 5000), R"({"type":"listening","address":"[::1]:5000"})");
}

// The ids are given in descending order, so a sort by id would show. The third field of each
// device must not appear in the output.
TEST(HostJsonAnswer, DeviceViewsKeepStoreOrderAndLeaveOutTheSecret) {
  const std::vector<PairedDevice> devices = {
      {"id-b", "Tablet \"B\"", "0123abcd"},
      {"id-a", "Phone", "ffee"},
  };
  EXPECT_EQ(ok_line(device_views(devices)),
            R"({"ok":[{"deviceId":"id-b","name":"Tablet \"B\""},{"deviceId":"id-a","name":"Phone"}]})");
}

struct EventCase {
  HostEvent event;
  const char* json;
};

// The comparison is on text, not on parsed JSON, so the order of the keys counts. The code
// "012345" has to stay a string, because a number would drop its leading zero.
TEST(HostJsonEvent, EveryEventHasTypeFirstThenItsFieldsInOrder) {
  const std::vector<EventCase> cases = {
      {HostEvent::PairRequest{18446744073709551615ULL, "Tablet", "012345"},
       R"({"type":"pairRequest","requestId":18446744073709551615,"deviceName":"Tablet","code":"012345"})"},
      {HostEvent::PairRequestEnded{3}, R"({"type":"pairRequestEnded","requestId":3})"},
      {HostEvent::SessionStarted{"Büro iPad"}, R"({"type":"sessionStarted","deviceName":"Büro iPad"})"},
      {HostEvent::SessionEnded{}, R"({"type":"sessionEnded"})"},
      {HostEvent::CaptureFailed{"no display"}, R"({"type":"captureFailed","message":"no display"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(host_event_view(c.event)), c.json);
}

}  // namespace
}  // namespace corvel::host
