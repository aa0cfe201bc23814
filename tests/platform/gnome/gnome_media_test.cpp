// The GNOME backend against a real headless Mutter started for the tests
// (gnome_session.hpp): listing, capture of the painted screen, the fitted
// virtual monitor.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/gnome/gnome_media.hpp"
#include "platform/gnome/gnome_session.hpp"

namespace {

using namespace std::chrono_literals;
using corvel::host::DisplayInfo;
using corvel::host::MediaSession;
using corvel::host::PictureKind;
using corvel::host::ScreenCapture;
namespace gnome = corvel::host::gnome;

const auto* const environment = [] {
  GnomeSession::instance = new GnomeSession();
  return ::testing::AddGlobalTestEnvironment(GnomeSession::instance);
}();


// Grabs until a picture whose middle pixel is `bgr` comes (any picture
// without one), or 10 s pass.
struct Seen {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PictureKind kind = PictureKind::I420;
  std::uint32_t middle = 0;  // B, G, R bytes of the middle pixel, B lowest
};
Seen grab_until(ScreenCapture& capture, std::optional<std::uint32_t> bgr) {
  Seen seen;
  const auto end = ScreenCapture::Clock::now() + 10s;
  while (ScreenCapture::Clock::now() < end) {
    auto changed = capture.wait_for_change(ScreenCapture::Clock::now() + 500ms);
    EXPECT_TRUE(changed) << changed.error().display();
    if (!changed) return seen;
    auto grab = capture.grab();
    EXPECT_TRUE(grab) << grab.error().display();
    if (!grab) return seen;
    if (!*grab) continue;
    const auto& picture = *(*grab)->picture;
    const auto& plane = picture.planes()[0];
    const std::uint8_t* pixel =
        plane.data + std::size_t(picture.height() / 2) * std::size_t(plane.stride) + std::size_t(picture.width() / 2) * 4;
    seen = {picture.width(), picture.height(), picture.kind(),
            std::uint32_t(pixel[0]) | std::uint32_t(pixel[1]) << 8 | std::uint32_t(pixel[2]) << 16};
    if (!bgr || seen.middle == *bgr) return seen;
  }
  return seen;
}

TEST(GnomeMedia, MainDisplayIsListedAtItsSize) {
  auto session = open_gnome_session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->pixel_scale(), 1U);
  auto displays = session->shareable_displays();
  ASSERT_TRUE(displays) << displays.error().display();
  ASSERT_EQ(displays->size(), 1U);
  EXPECT_EQ((*displays)[0].id, session->main_display_id());
  EXPECT_EQ((*displays)[0].width, 1920U);
  EXPECT_EQ((*displays)[0].height, 1080U);
  const auto bounds = session->poster()->main_display_bounds();
  EXPECT_EQ(bounds.width, 1920);
  EXPECT_EQ(bounds.height, 1080);
}

TEST(GnomeMedia, CapturesThePaintedScreen) {
  auto session = open_gnome_session();
  ASSERT_NE(session, nullptr);
  auto capture = gnome::open_raw_capture(*session, session->main_display_id());
  ASSERT_NE(capture, nullptr);
  auto started = capture->start();
  ASSERT_TRUE(started) << started.error().display();
  const auto seen = grab_until(*capture, 0xff0000);
  EXPECT_EQ(seen.width, 1920U);
  EXPECT_EQ(seen.height, 1080U);
  EXPECT_EQ(seen.kind, PictureKind::Bgrx);
  EXPECT_EQ(seen.middle, 0xff0000U) << "middle pixel (B lowest) " << std::hex << seen.middle;
}

TEST(GnomeMedia, FittedDisplayIsAVirtualMonitorOfItsSizeGoneAfterTheSession) {
  {
    auto session = open_gnome_session();
    ASSERT_NE(session, nullptr);
    auto fitted = session->start_fitted_display(1280, 800);
    ASSERT_TRUE(fitted) << fitted.error().display();
    const auto id = (*fitted)->display_id();
    EXPECT_NE(id, session->main_display_id());
    auto displays = session->shareable_displays();
    ASSERT_TRUE(displays) << displays.error().display();
    ASSERT_EQ(displays->size(), 2U);
    EXPECT_EQ((*displays)[1].id, id);
    EXPECT_EQ((*displays)[1].width, 1280U);
    EXPECT_EQ((*displays)[1].height, 800U);
    auto capture = gnome::open_raw_capture(*session, id);
    ASSERT_NE(capture, nullptr);
    auto started = capture->start();
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_TRUE(has_monitor(1280, 800));
    // The virtual monitor extends the desktop: the main one is still there.
    EXPECT_TRUE(has_monitor(1920, 1080));
    const auto seen = grab_until(*capture, std::nullopt);  // whatever it shows, at its size
    EXPECT_EQ(seen.width, 1280U);
    EXPECT_EQ(seen.height, 800U);
    // Input follows the captured display: once the fitted display's stream
    // is opened, the injector's bounds are the virtual monitor's; with that
    // display gone, the main one's again.
    auto stream = session->open_capture((*displays)[1], corvel::host::StreamSettings{1280, 800, 30});
    ASSERT_TRUE(stream) << stream.error().display();
    const auto bounds = session->poster()->main_display_bounds();
    EXPECT_EQ(bounds.width, 1280);
    EXPECT_EQ(bounds.height, 800);
    stream->reset();
    capture.reset();
    fitted->reset();
    const auto main = session->poster()->main_display_bounds();
    EXPECT_EQ(main, (corvel::host::Rect{{0, 0}, 1920, 1080}));
  }
  EXPECT_FALSE(has_monitor(1280, 800));
  EXPECT_TRUE(has_monitor(1920, 1080));
}

// Screen recording and input are granted while Mutter offers its screen
// cast and remote desktop, and not while it is gone.
TEST(GnomeMedia, PermissionsAreGrantedWhileMutterOffersItsInterfaces) {
  auto platform = gnome::open_media_platform();
  ASSERT_TRUE(platform) << platform.error().display();
  EXPECT_TRUE((*platform)->screen_recording_granted());
  EXPECT_TRUE((*platform)->accessibility_granted());
  EXPECT_TRUE((*platform)->request_screen_recording());
  gnome_test::kill_mutter();
  EXPECT_FALSE((*platform)->screen_recording_granted());
  EXPECT_FALSE((*platform)->accessibility_granted());
  ASSERT_TRUE(gnome_test::restart_mutter()) << gnome_test::mutter_log();
  EXPECT_TRUE((*platform)->screen_recording_granted());
  EXPECT_TRUE((*platform)->accessibility_granted());
}

// A GNOME that keeps its interfaces to itself answers AccessDenied: that is
// said in plain words; any other error is passed on as it is.
TEST(GnomeMedia, RefusalsAreSaidInPlainWords) {
  struct Case {
    const char* error;
    const char* what;
    const char* expected;
  };
  const Case cases[] = {
      {"GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Not allowed", "remote desktop",
       "screen capture unavailable: this GNOME keeps its remote desktop to itself and refuses it to other programs, "
       "so Corvel cannot show this screen here"},
      {"GDBus.Error:org.freedesktop.DBus.Error.AccessDenied", "screen cast",
       "screen capture unavailable: this GNOME keeps its screen cast to itself and refuses it to other programs, "
       "so Corvel cannot show this screen here"},
      {"CreateSession: Timeout was reached", "remote desktop", "CreateSession: Timeout was reached"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gnome::explain_refusal(corvel::core::Error(c.error), c.what).display(), c.expected) << c.error;
}

}  // namespace

namespace gnome_test {
std::filesystem::path session_dir() { return GnomeSession::instance->dir(); }
std::string mutter_log() { return GnomeSession::instance->mutter_log(); }
void kill_mutter() { GnomeSession::instance->kill_mutter(); }
bool restart_mutter() { return GnomeSession::instance->start_mutter(); }
void stop_painter() { GnomeSession::instance->stop_painter(); }
bool start_painter() { return GnomeSession::instance->start_painter(); }
}  // namespace gnome_test
