/*
 * Tests the summary of a run in its two forms: an exit status that ranks the possible outcomes,
 * and a single line of JSON.
 */
#include "device/summary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvel::device {
namespace {

TEST(Summary, ExitStatusPutsFailureBeforeDenialBeforeInvalidFrames) {
  struct Case {
    bool error;
    bool denied;
    std::uint64_t invalid;
    int status;
  };
  // The second row sets all three conditions and the error wins with 1; without it the denial
  // gives 3. In the last row two invalid frames give 4, which is a fixed status and not a count.
  const Case cases[] = {{false, false, 0, 0}, {true, true, 1, 1}, {false, true, 1, 3}, {false, false, 2, 4}};
  for (const Case& c : cases) {
    Summary s;
    if (c.error) s.error = "x";
    if (c.denied) s.denied = "Rejected";
    s.invalid_frames = c.invalid;
    EXPECT_EQ(s.exit_status(), c.status);
    EXPECT_EQ(s.ok(), c.status == 0);
  }
}

TEST(Summary, JsonIsOneLineWithNullsForWhatDidNotHappen) {
  Summary s;
  s.denied = "Rejected";
  s.frames = 3;
  s.welcome_ms = 12.345;
  // A close code of 0 is a real value and must appear as 0, not as null.
  s.close_code = 0;
  s.close_reason = "a \"quoted\"\nreason";
  const std::string line = s.to_json();
  // The reason contains a line break, which has to be escaped for the output to stay on one line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["denied"], "Rejected");
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_TRUE(json["width"].is_null());
  EXPECT_TRUE(json["firstFrameMs"].is_null());
  EXPECT_EQ(json["frames"], 3);
  // Times are rounded to one decimal: 12.345 becomes 12.3.
  EXPECT_DOUBLE_EQ(json["welcomeMs"].get<double>(), 12.3);
  EXPECT_EQ(json["closeCode"], 0);
  EXPECT_EQ(json["closeReason"], "a \"quoted\"\nreason");
  for (const char* key :
       {"keyframes", "resets", "invalidFrames", "bytes", "fps", "durationMs", "closedByHost"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
}

}  // namespace
}  // namespace corvel::device
