// The pair requests a page made anew is handed: those announced and not yet
// ended, oldest first, whatever else went to the page meanwhile.
#include <gtest/gtest.h>

#include "corvel/app/page.hpp"

namespace corvel::desktop {
namespace {

std::string request(int id) {
  return R"({"type":"pairRequest","requestId":)" + std::to_string(id) + R"(,"deviceName":"Pad","code":"042917"})";
}
std::string ended(int id) { return R"({"type":"pairRequestEnded","requestId":)" + std::to_string(id) + "}"; }

TEST(OpenPairRequests, KeepsTheRequestsNotYetEndedInTheirOrder) {
  struct Step {
    std::string name;
    std::string payload;
  };
  const std::vector<Step> steps = {
      {"host-event", request(7)},
      {"host-event", request(3)},
      {"host-event", R"({"type":"sessionStarted","deviceName":"Pad"})"},
      {"window-shown", "null"},
      {"host-event", ended(9)},  // an end of nothing kept changes nothing
      {"host-event", "not json"},
      {"settings-changed", request(11)},  // not a host event
      {"host-event", request(5)},
      {"host-event", ended(3)},
  };
  OpenPairRequests open;
  for (const auto& step : steps) open.note(step.name, step.payload);
  EXPECT_EQ(open.open(), (std::vector<std::string>{request(5), request(7)}));
  open.note("host-event", ended(5));
  open.note("host-event", ended(7));
  EXPECT_TRUE(open.open().empty());
}

}  // namespace
}  // namespace corvel::desktop
