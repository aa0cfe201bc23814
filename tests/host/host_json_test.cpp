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

struct ParseCase {
  const char* line;
  const char* name;
  const char* arguments;  // compact, in the order written
};

TEST(HostJsonCommand, SplitsTheNameFromTheArguments) {
  const std::vector<ParseCase> cases = {
      {R"({"cmd":"create_pairing_link"})", "create_pairing_link", "{}"},
      {R"({"cmd":"respond_to_pairing","requestId":1,"approved":true})", "respond_to_pairing",
       R"({"requestId":1,"approved":true})"},
      {R"({"approved":false,"requestId":7,"cmd":"respond_to_pairing"})", "respond_to_pairing",
       R"({"approved":false,"requestId":7})"},
      // The whole unsigned 64-bit range survives, as the host's ids need.
      {R"({"cmd":"respond_to_pairing","requestId":18446744073709551615,"approved":true})",
       "respond_to_pairing", R"({"requestId":18446744073709551615,"approved":true})"},
      // Names are not judged here, nor arguments; white space around is fine.
      {R"(  {"cmd":"Quit","deviceId":3}  )", "Quit", R"({"deviceId":3})"},
      {R"({"cmd":"","x":{"y":[1,"z"]}})", "", R"({"x":{"y":[1,"z"]}})"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.line);
    ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error().display();
    EXPECT_EQ(parsed->name, c.name) << c.line;
    EXPECT_EQ(compact(parsed->arguments), c.arguments) << c.line;
  }
}

// The error is compared as the complete display text, so a change of wording or quoting in the
// parser breaks the row.
struct RefuseCase {
  const char* line;
  const char* error;
};

TEST(HostJsonCommand, RefusesMalformedLinesNamingTheFault) {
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
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.line);
    ASSERT_FALSE(parsed.ok()) << c.line;
    EXPECT_EQ(parsed.error().display(), c.error) << c.line;
  }
}

TEST(HostJsonCommand, ArgumentReadersNameTheFault) {
  struct Case {
    const char* arguments;
    const char* error;
  };
  const auto object = [](const char* text) { return nlohmann::json::parse(text); };
  EXPECT_EQ(*u64_arg(object(R"({"requestId":18446744073709551615})"), "requestId"), 18446744073709551615ULL);
  EXPECT_EQ(*bool_arg(object(R"({"approved":false})"), "approved"), false);
  EXPECT_EQ(*string_arg(object(R"({"deviceId":""})"), "deviceId"), "");
  const std::vector<Case> u64_cases = {
      {R"({})", "missing argument \"requestId\""},
      {R"({"requestId":-1})", "argument \"requestId\" must be an unsigned 64-bit integer"},
      {R"({"requestId":1.5})", "argument \"requestId\" must be an unsigned 64-bit integer"},
      {R"({"requestId":18446744073709551616})", "argument \"requestId\" must be an unsigned 64-bit integer"},
      {R"({"requestId":"1"})", "argument \"requestId\" must be an unsigned 64-bit integer"},
  };
  for (const auto& c : u64_cases) {
    auto read = u64_arg(object(c.arguments), "requestId");
    ASSERT_FALSE(read.ok()) << c.arguments;
    EXPECT_EQ(read.error().display(), c.error) << c.arguments;
  }
  for (const char* bad : {R"({"approved":"yes"})", R"({"approved":1})"}) {
    auto read = bool_arg(object(bad), "approved");
    ASSERT_FALSE(read.ok()) << bad;
    EXPECT_EQ(read.error().display(), "argument \"approved\" must be a boolean") << bad;
  }
  for (const char* bad : {R"({"deviceId":42})", R"({"deviceId":null})"}) {
    auto read = string_arg(object(bad), "deviceId");
    ASSERT_FALSE(read.ok()) << bad;
    EXPECT_EQ(read.error().display(), "argument \"deviceId\" must be a string") << bad;
  }
}

TEST(HostJsonAnswer, OkAndErrorLinesAreCompact) {
  EXPECT_EQ(ok_line(nullptr), R"({"ok":null})");
  EXPECT_EQ(ok_line("corvel://pair?h=&p=1"), R"({"ok":"corvel://pair?h=&p=1"})");
  EXPECT_EQ(ok_line(nlohmann::ordered_json::array()), R"({"ok":[]})");
#ifdef __APPLE__
  EXPECT_EQ(error_line(kNotOnNetwork), R"({"error":"This Mac isn't on a network."})");
#else
  EXPECT_EQ(error_line(kNotOnNetwork), R"({"error":"This computer isn't on a network."})");
#endif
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
