// The values the macOS layer hands to Apple's frameworks, and the display
// helper's mirroring arrangement against a recording display configuration.
#include "platform/macos/apple_plan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace corvel::host::macos {
namespace {

TEST(StreamConfigurationTest, CarriesThePictureSizeAndOneOverTheFrameRate) {
  const StreamConfiguration config = stream_configuration({.width = 1920, .height = 1246, .frame_rate = 60});
  EXPECT_EQ(config, (StreamConfiguration{.width = 1920,
                                         .height = 1246,
                                         .pixel_format = 0x34323076,
                                         .queue_depth = 4,
                                         .shows_cursor = true,
                                         .frame_interval_value = 1,
                                         .frame_interval_timescale = 60}));
}

TEST(StreamConfigurationTest, KeepsOnlyCompleteScreenSamples) {
  struct Case {
    std::int64_t type;
    std::optional<std::int64_t> status;
    bool kept;
  };
  // Status values: 0 complete, 1 idle, 2 blank, 3 suspended, 4 started.
  const std::vector<Case> cases = {{0, 0, true},  {0, 1, false}, {0, 2, false},           {0, 3, false},
                                   {0, 4, false}, {1, 0, false}, {0, std::nullopt, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(keep_sample(c.type, c.status), c.kept) << c.type << " " << c.status.value_or(-1);
  }
}

TEST(EncoderSessionTest, SetsTheSixPropertiesInOrder) {
  const auto properties =
      session_properties({.width = 888, .height = 1920, .frame_rate = 60, .bit_rate = 16000000, .keyframe_interval = 600});
  const std::vector<PropertySetting> expected = {
      {SessionProperty::RealTime, 1},
      {SessionProperty::AllowFrameReordering, 0},
      {SessionProperty::ProfileLevel, 0},
      {SessionProperty::AverageBitRate, 16000000},
      {SessionProperty::ExpectedFrameRate, 60},
      {SessionProperty::MaxKeyFrameInterval, 600},
  };
  EXPECT_EQ(properties, expected);
  EXPECT_EQ(presentation_time(1'500'000), (MediaTime{1'500'000, 1'000'000}));
}

TEST(EncoderOutputTest, HandsOverEachResultOnce) {
  EncoderOutput slot;
  auto empty = slot.take();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  // A failure is reported once; the next take starts from an empty slot.
  slot.store_failure(-12902);
  auto failed = slot.take();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "the encoder reported status -12902");
  auto after = slot.take();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());

  // The newest store wins; a dropped frame empties the slot.
  slot.store_failure(1);
  slot.store_sample({{0, 0, 0, 1, 0x65}, {0x67}, {0x68}});
  auto sample = slot.take();
  ASSERT_TRUE(sample.ok());
  ASSERT_TRUE(sample->has_value());
  EXPECT_EQ((*sample)->sps, std::vector<std::uint8_t>{0x67});
  slot.store_sample({{1}, {}, {}});
  slot.store_nothing();
  auto dropped = slot.take();
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(dropped->has_value());
}

TEST(VirtualDisplayTest, DescriptorForAFittedSize) {
  const VirtualDisplayDescriptor d = virtual_display_descriptor(592, 1280);
  EXPECT_EQ(d.name, "Corvel");
  EXPECT_EQ(d.vendor_id, 0x4352U);
  EXPECT_EQ(d.product_id, 0x434CU);
  EXPECT_EQ(d.serial_num, 592U * 10007U + 1280U + 1U);  // the sum is even
  EXPECT_EQ(d.max_pixels_wide, 1184U);
  EXPECT_EQ(d.max_pixels_high, 2560U);
  EXPECT_NEAR(d.width_mm, 136.70, 0.01);
  EXPECT_NEAR(d.height_mm, 295.56, 0.01);
  EXPECT_EQ(d.white, (Chromaticity{0.3127, 0.3290}));
  EXPECT_TRUE(d.hidpi);
  EXPECT_EQ(d.mode_width, 592U);
  EXPECT_EQ(d.mode_height, 1280U);
  EXPECT_EQ(d.refresh_rate, 60.0);
  // An odd sum keeps its value; the arithmetic wraps around.
  EXPECT_EQ(virtual_display_descriptor(1, 2).serial_num, 10009U);
  EXPECT_EQ(virtual_display_descriptor(0x80000000U, 0).serial_num, (0x80000000U * 10007U) | 1U);
}

TEST(VirtualDisplayTest, WaitsUntilTheDisplayIsListed) {
  int calls = 0;
  auto appears_third = [&calls]() -> core::Result<std::vector<std::uint32_t>> {
    ++calls;
    if (calls == 1) return core::fail(core::Error("listing failed"));  // tried again
    if (calls == 2) return std::vector<std::uint32_t>{1};
    return std::vector<std::uint32_t>{1, 9};
  };
  EXPECT_TRUE(wait_until_listed(appears_third, 9, std::chrono::seconds(5), std::chrono::milliseconds(1)).ok());
  EXPECT_EQ(calls, 3);

  auto never = []() -> core::Result<std::vector<std::uint32_t>> { return std::vector<std::uint32_t>{1}; };
  auto missing = wait_until_listed(never, 9, std::chrono::milliseconds(30), std::chrono::milliseconds(5));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "the display did not appear");
}

// Records the configuration calls; a status per operation name can be set.
class RecordingDisplays final : public DisplayConfigurator {
 public:
  core::Result<std::vector<std::uint32_t>, std::int32_t> active_displays() override {
    if (fail.contains("list")) return core::fail(fail["list"]);
    return active;
  }
  std::pair<double, double> origin(std::uint32_t display) override { return origins[display]; }
  std::int32_t begin() override { return record("begin"); }
  std::int32_t set_origin(std::uint32_t display, std::int32_t x, std::int32_t y) override {
    return record("origin " + std::to_string(display) + " " + std::to_string(x) + " " + std::to_string(y));
  }
  std::int32_t mirror(std::uint32_t display, std::uint32_t master) override {
    return record("mirror " + std::to_string(display) + " of " + std::to_string(master));
  }
  void cancel() override { calls.emplace_back("cancel"); }
  std::int32_t complete() override { return record("complete"); }

  std::vector<std::uint32_t> active;
  std::map<std::uint32_t, std::pair<double, double>> origins;
  std::map<std::string, std::int32_t> fail;
  std::vector<std::string> calls;

 private:
  std::int32_t record(const std::string& call) {
    calls.push_back(call);
    const auto it = fail.find(call);
    return it == fail.end() ? 0 : it->second;
  }
};

TEST(MirroringTest, MirrorsEveryRealDisplayAndPutsThemBack) {
  RecordingDisplays displays;
  displays.active = {1, 77, 2};
  displays.origins = {{1, {0.0, 0.0}}, {2, {-1440.7, 120.9}}};
  auto mirroring = Mirroring::start(displays, 77);
  ASSERT_TRUE(mirroring.ok());
  EXPECT_EQ(mirroring->placements(), (std::vector<Placement>{{1, 0, 0}, {2, -1440, 120}}));
  EXPECT_EQ(displays.calls,
            (std::vector<std::string>{"begin", "origin 77 0 0", "mirror 1 of 77", "mirror 2 of 77", "complete"}));

  displays.calls.clear();
  std::move(*mirroring).stop(displays);
  EXPECT_EQ(displays.calls, (std::vector<std::string>{"begin", "mirror 1 of 0", "origin 1 0 0", "mirror 2 of 0",
                                                      "origin 2 -1440 120", "complete"}));
}

TEST(MirroringTest, FailuresNameTheirStepAndCancelAnOpenConfiguration) {
  struct Case {
    std::string failing;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"list", "listing displays: 1001", {}},
      {"begin", "begin: 1002", {"begin"}},
      {"origin 77 0 0", "configuring mirroring: 1003", {"begin", "origin 77 0 0", "cancel"}},
      {"mirror 1 of 77", "configuring mirroring: 1004", {"begin", "origin 77 0 0", "mirror 1 of 77", "cancel"}},
      {"complete", "applying mirroring: 1005", {"begin", "origin 77 0 0", "mirror 1 of 77", "mirror 2 of 77", "complete"}},
  };
  std::int32_t status = 1001;
  for (const Case& c : cases) {
    RecordingDisplays displays;
    displays.active = {1, 2, 77};
    displays.fail[c.failing] = status++;
    auto mirroring = Mirroring::start(displays, 77);
    ASSERT_FALSE(mirroring.ok()) << c.failing;
    EXPECT_EQ(mirroring.error().display(), c.error);
    EXPECT_EQ(displays.calls, c.calls) << c.failing;
  }
}

TEST(MirroringTest, RestoringGoesOnPastFailingDisplaysAndStopsWhenItCannotBegin) {
  RecordingDisplays displays;
  displays.active = {1, 2, 77};
  auto mirroring = Mirroring::start(displays, 77);
  ASSERT_TRUE(mirroring.ok());
  displays.calls.clear();
  displays.fail["mirror 1 of 0"] = 5;
  std::move(*mirroring).stop(displays);
  EXPECT_EQ(displays.calls.back(), "complete");
  EXPECT_EQ(displays.calls.size(), 6U);

  auto again = Mirroring::start(displays, 77);
  ASSERT_TRUE(again.ok());
  displays.calls.clear();
  displays.fail["begin"] = 7;
  std::move(*again).stop(displays);
  EXPECT_EQ(displays.calls, std::vector<std::string>{"begin"});
}

TEST(SystemIntegrationTest, Texts) {
  EXPECT_EQ(power_assertion_error(-536870199).display(), "the power assertion failed with status -536870199");
  EXPECT_EQ(privacy_settings_link(kScreenRecordingPane),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  EXPECT_EQ(activation_policy(true), 0);
  EXPECT_EQ(activation_policy(false), 1);
}

TEST(SystemIntegrationTest, ComputerNameFromScutil) {
  struct Case {
    std::string output;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"Ana's MacBook Pro\n", "Ana's MacBook Pro"},
      {"\xC2\xA0 Ana\xC2\xA0Mac \xE3\x80\x80\n", "Ana Mac"},  // no-break and ideographic spaces
      {"Caf\xC3\xA9\n", "Caf\xC3\xA9"},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"Bad\xFF\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(computer_name(c.output), c.name) << c.output;
}

}  // namespace
}  // namespace corvel::host::macos
