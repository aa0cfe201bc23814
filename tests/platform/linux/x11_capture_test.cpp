// The Linux pipeline for real: X11 capture of a private Xvfb, x264, decoded
// again with libavcodec; RandR fitted displays through the real helper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "capture/decoder.hpp"
#include "capture/frames.hpp"
#include "corvel/host/capture/fitted_source.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/host/capture/screen_source.hpp"
#include "platform/linux/x11/x11_media.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with later headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace corvel::host {
namespace {

using namespace std::chrono_literals;
using testing::annex_b;
using testing::Decoder;
using testing::Frames;
using testing::rgb_psnr;

// A media session of the X11 display named by DISPLAY.
std::shared_ptr<MediaSession> x11_session() {
  auto platform = x11::open_media_platform();
  if (!platform) return nullptr;
  auto session = (*platform)->open_session();
  if (!session) return nullptr;
  return std::shared_ptr<MediaSession>(std::move(*session));
}

EncoderEntry x264_encoder() { return platform_encoders().front(); }

// An X client that paints BGRX pictures over the whole root window.
class Painter {
 public:
  // A null name makes Xlib read DISPLAY, so the variable must already point at the private server
  // when a Painter is built. If the connection fails, display_ stays null and only ok() and the
  // destructor check for that, so callers test ok() before drawing.
  Painter() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const Window root = XDefaultRootWindow(display_);
    // An invisible pointer, so the drawn cursor does not disturb comparisons.
    char empty = 0;
    // The single zero bit serves as both the cursor's shape and its mask. A zero mask bit means
    // the pixel is not drawn, so the pointer has no visible pixel at all.
    const Pixmap blank = XCreateBitmapFromData(display_, root, &empty, 1, 1);
    XColor black{};
    const Cursor cursor = XCreatePixmapCursor(display_, blank, blank, &black, &black, 0, 0);
    XDefineCursor(display_, root, cursor);
    XFreePixmap(display_, blank);
    XSync(display_, False);
  }
  ~Painter() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool ok() const { return display_ != nullptr; }
  int width() const { return XDisplayWidth(display_, XDefaultScreen(display_)); }
  int height() const { return XDisplayHeight(display_, XDefaultScreen(display_)); }

  // The XImage borrows the vector's memory: 32 bits per pixel and w * 4 bytes per row, with no
  // padding. The vector must therefore hold at least w * h entries.
  void paint(std::vector<std::uint32_t>& pixels, int w, int h) {
    const int screen = XDefaultScreen(display_);
    XImage* image = XCreateImage(display_, XDefaultVisual(display_, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 32, w * 4);
    const GC gc = XDefaultGC(display_, screen);
    XPutImage(display_, XDefaultRootWindow(display_), gc, image, 0, 0, 0, 0, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    // XDestroyImage frees the data pointer along with the structure. Clearing it first leaves the
    // pixels with the vector, which would otherwise be freed twice.
    image->data = nullptr;
    XDestroyImage(image);
    // XSync returns only after the server has handled the request, so the picture is on the screen
    // when paint() returns and a capture started next can see it.
    XSync(display_, False);
  }

  // How a pointer moves: as a device moves it (XTEST, which the server also
  // reports as raw motion), or warped by a program (no raw motion).
  enum class Move { Device, Warp };
  void move_pointer(Move how, int x, int y) {
    if (how == Move::Device) {
      XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    } else {
      XWarpPointer(display_, 0, XDefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    }
    XSync(display_, False);
  }

  // Fills a rectangle with one colour.
  void fill(int x, int y, int w, int h, unsigned long colour) {
    const int screen = XDefaultScreen(display_);
    const GC gc = XDefaultGC(display_, screen);
    XSetForeground(display_, gc, colour);
    XFillRectangle(display_, XDefaultRootWindow(display_), gc, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// A smooth picture with a grey block: gradients survive 4:2:0 well.
std::vector<std::uint32_t> known_picture(int w, int h) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Dividing by w - 1 makes the ramp reach both ends: at w = 640, x = 0 gives 0 and x = 639
      // gives 255. Both sides must therefore be at least 2. Blue swings between 28 and 228 and so
      // never leaves the byte range.
      auto r = static_cast<std::uint32_t>(x * 255 / (w - 1));
      auto g = static_cast<std::uint32_t>(y * 255 / (h - 1));
      auto b = static_cast<std::uint32_t>(128 + 100 * std::sin((x + y) / 40.0));
      // For 640x480 the block covers x 160 to 319 and y 120 to 239, which puts hard edges into an
      // otherwise smooth picture.
      if (x >= w / 4 && x < w / 2 && y >= h / 4 && y < h / 2) r = g = b = 90;
      pixels[static_cast<std::size_t>(y * w + x)] = (r << 16) | (g << 8) | b;
    }
  }
  return pixels;
}

class X11CaptureTest : public ::testing::Test {
 protected:
  // One server is shared by the whole suite through a raw owning pointer. It stays null if Xvfb
  // did not start, and SetUp() turns that into a skip.
  static void SetUpTestSuite() { server = testing::Xvfb::start_as_display("640x480x24").release(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // The server is checked before the painter, so a machine without Xvfb skips the test instead
    // of failing it. Repainting the full picture afterwards removes whatever an earlier test drew
    // on the shared screen.
    if (server == nullptr) GTEST_SKIP() << "no Xvfb could be started";
    ASSERT_TRUE(painter.ok());
    picture = known_picture(640, 480);
    painter.paint(picture, 640, 480);
  }

  std::unique_ptr<ScreenSource> open_screen(EncoderFactory encoders = x264_encoder().open) {
    auto session = x11_session();
    if (!session) return nullptr;
    media = std::move(session);
    auto source = ScreenSource::with_display({}, std::nullopt, *media,
                                             EncoderEntry{"x264", PictureKind::I420, std::move(encoders)});
    EXPECT_TRUE(source.ok()) << source.error().display();
    return source.ok() ? std::move(*source) : nullptr;
  }

  static testing::Xvfb* server;
  std::shared_ptr<MediaSession> media;  // of the screen `open_screen` opened last
  Painter painter;
  std::vector<std::uint32_t> picture;
  Frames frames;
};

testing::Xvfb* X11CaptureTest::server = nullptr;

TEST_F(X11CaptureTest, DrawnPictureComesBackThroughTheDecoder) {
  auto source = open_screen();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->video_size(), std::make_pair(640u, 480u));
  ASSERT_TRUE(source->start(frames.sink()).ok());
  auto got = frames.wait(1);
  ASSERT_FALSE(got.empty());
  const auto& first = got[0];
  EXPECT_TRUE(first.header.keyframe);
  EXPECT_EQ(first.header.width, 640u);
  EXPECT_EQ(first.header.height, 480u);
  // The length is asserted before the bytes are indexed. The low five bits of the first byte are
  // the H.264 NAL unit type, 7 for an SPS and 8 for a PPS; the byte after it in the SPS is the
  // profile.
  ASSERT_GE(first.header.sps.size(), 4u);
  EXPECT_EQ(first.header.sps[0] & 0x1f, 7);
  EXPECT_EQ(first.header.sps[1], 100) << "profile_idc: High";
  ASSERT_FALSE(first.header.pps.empty());
  EXPECT_EQ(first.header.pps[0] & 0x1f, 8);

  Decoder decoder;
  ASSERT_TRUE(decoder.decode(first));
  // These must hold before rgb_psnr() runs, because it indexes the decoded picture by the size of
  // the drawn one.
  ASSERT_EQ(decoder.width, 640);
  ASSERT_EQ(decoder.height, 480);
  // 35 dB corresponds to a mean squared error of about 20.6, or roughly 4.5 levels per channel,
  // which leaves room for encoder loss but not for swapped channels or a wrong colour matrix.
  EXPECT_GE(rgb_psnr(decoder, picture), 35.0);
}

TEST_F(X11CaptureTest, StillScreenIsQuietUntilItChangesOrAKeyframeIsAsked) {
  auto source = open_screen();
  ASSERT_TRUE(source->start(frames.sink()).ok());
  frames.wait(1);
  // Lets any frames from the start-up arrive first. The second count, taken with nothing drawn in
  // between, must then be the same.
  const std::size_t settled = frames.count_after(300ms);
  EXPECT_EQ(frames.count_after(500ms), settled);

  source->request_keyframe();
  auto got = frames.wait(settled + 1);
  ASSERT_EQ(got.size(), settled + 1);
  EXPECT_TRUE(got.back().header.keyframe);
  EXPECT_FALSE(got.back().header.sps.empty());
  EXPECT_FALSE(got.back().header.pps.empty());
  // Sequence numbers start at 0, so with settled = 1 the requested keyframe is the second frame
  // and carries number 1.
  EXPECT_EQ(got.back().header.sequence, settled);

  painter.fill(10, 10, 50, 50, 0xff0000);
  got = frames.wait(settled + 2);
  ASSERT_EQ(got.size(), settled + 2);
  // A change on the screen alone must not force a keyframe; this frame depends on the ones before
  // it.
  EXPECT_FALSE(got.back().header.keyframe);
}

// Moving the pointer damages nothing; the capture must still take a new
// picture, since the cursor it draws has moved.
TEST_F(X11CaptureTest, PointerMovedOnAStillScreenGivesANewFrame) {
  auto source = open_screen();
  ASSERT_TRUE(source->start(frames.sink()).ok());
  frames.wait(1);
  std::size_t settled = frames.count_after(300ms);
  ASSERT_EQ(frames.count_after(300ms), settled) << "the screen is still";
  int x = 100;
  for (const auto how : {Painter::Move::Device, Painter::Move::Warp}) {
    SCOPED_TRACE(how == Painter::Move::Device ? "moved as a device moves it" : "warped");
    x += 37;
    painter.move_pointer(how, x, 200);
    const auto got = frames.wait(settled + 1);
    ASSERT_GT(got.size(), settled);
    EXPECT_FALSE(got.back().header.keyframe);
    settled = frames.count_after(300ms);
  }
}

TEST_F(X11CaptureTest, PausedCaptureDeliversNothingUntilResumed) {
  auto source = open_screen();
  ASSERT_TRUE(source->start(frames.sink()).ok());
  frames.wait(1);
  const std::size_t before = frames.count_after(200ms);
  source->set_paused(true);
  // Both reasons to deliver a frame, a changed screen and a keyframe request, are raised during
  // the pause, and neither may get through.
  painter.fill(100, 100, 80, 80, 0x00ff00);
  source->request_keyframe();
  EXPECT_EQ(frames.count_after(300ms), before);
  source->set_paused(false);
  auto got = frames.wait(before + 1);
  ASSERT_GT(got.size(), before);
  // Index `before` is the first frame after resuming. It must be a keyframe, so that a viewer can
  // start decoding there.
  EXPECT_TRUE(got[before].header.keyframe);
}

TEST_F(X11CaptureTest, TwoImagesWhileTheEncoderIsBusyGiveOneFrame) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool holding = false;
  };
  auto gate = std::make_shared<Gate>();
  // Wraps x264 so that one encode can be held up while the screen changes twice.
  class GatedEncoder final : public Encoder {
   public:
    GatedEncoder(std::unique_ptr<Encoder> inner, std::shared_ptr<Gate> g)
        : inner_(std::move(inner)), gate_(g) {}
    core::Result<std::optional<EncodedSample>> encode(const Picture& image, std::uint64_t ts,
                                                      bool force) override {
      {
        std::unique_lock lock(gate_->mutex);
        gate_->holding = gate_->hold;
        gate_->changed.notify_all();
        gate_->changed.wait_for(lock, 5s, [&] { return !gate_->hold; });
        gate_->holding = false;
      }
      return inner_->encode(image, ts, force);
    }

   private:
    std::unique_ptr<Encoder> inner_;
    std::shared_ptr<Gate> gate_;
  };
  auto source = open_screen([gate](const EncoderParams& p) -> core::Result<std::unique_ptr<Encoder>> {
    auto inner = platform_encoders().front().open(p);
    if (!inner) return core::fail(std::move(inner).error());
    return std::unique_ptr<Encoder>(std::make_unique<GatedEncoder>(std::move(*inner), gate));
  });
  ASSERT_TRUE(source->start(frames.sink()).ok());
  frames.wait(1);
  const std::size_t before = frames.count_after(200ms);
  {
    std::lock_guard lock(gate->mutex);
    gate->hold = true;
  }
  painter.fill(0, 0, 64, 64, 0x0000ff);  // encoded, and held in the encoder
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->holding; }));
  }
  painter.fill(0, 0, 64, 64, 0xffffff);
  std::this_thread::sleep_for(100ms);  // captured, waits in the slot
  painter.fill(0, 0, 64, 64, 0x000000);
  std::this_thread::sleep_for(100ms);  // captured, replaces it
  {
    std::lock_guard lock(gate->mutex);
    gate->hold = false;
  }
  gate->changed.notify_all();
  EXPECT_EQ(frames.count_after(400ms), before + 2);

  Decoder decoder;
  auto got = frames.wait(before + 2);
  for (const auto& f : got) decoder.decode(f);
  // The last frame shows the black square.
  const double* corner = &decoder.rgb[(32 * 640 + 32) * 3];
  EXPECT_LT(corner[0] + corner[1] + corner[2], 60.0);
}

TEST_F(X11CaptureTest, WrittenStreamReadsBackWithFfprobe) {
  auto source = open_screen();
  ASSERT_TRUE(source->start(frames.sink()).ok());
  frames.wait(1);
  for (int i = 0; i < 30; ++i) {
    // The moduli keep the 80-pixel square on the 640x480 screen: x is at most 559 and y at most
    // 399.
    painter.fill((i * 17) % 560, (i * 11) % 400, 80, 80,
                 static_cast<unsigned long>(0x103050 * (i + 1)) & 0xffffff);
    std::this_thread::sleep_for(20ms);
  }
  source->request_keyframe();
  std::this_thread::sleep_for(100ms);
  source->stop();
  // Stopping a second time must be harmless.
  source->stop();
  // Zero frames are always there, so this returns at once with everything delivered up to the
  // stop.
  const auto got = frames.wait(0);
  // Changes drawn 20 ms apart may be merged into one frame, so far fewer than 30 are accepted. The
  // sequence numbers must still run without a gap.
  ASSERT_GE(got.size(), 10u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].header.sequence, i);

  const auto path =
      std::filesystem::temp_directory_path() / ("corvel-capture-" + std::to_string(::getpid()) + ".h264");
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : got) {
      const auto bytes = annex_b(f);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
  // -count_frames makes ffprobe decode the stream, so nb_read_frames counts frames that could
  // really be read. The fields come out in ffprobe's own order, not in the order requested here.
  const std::string command =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=width,height,profile,color_space,color_range,nb_read_frames -of csv=p=0 " +
      path.string();
  std::string output;
  // If the pipe cannot be opened, the output stays empty and the comparison below fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  // High profile, BT.601 matrix, limited ("tv") range.
  EXPECT_EQ(output, "High,640,480,tv,smpte170m," + std::to_string(got.size()) + "\n");
}

TEST_F(X11CaptureTest, NoDisplayAndUnreachableDisplayAreReported) {
  const std::string saved = server->name();
  auto session = x11_session();
  ASSERT_NE(session, nullptr);
  ::unsetenv("DISPLAY");
  auto none = ScreenSource::with_display({}, std::nullopt, *session, x264_encoder());
  ::setenv("DISPLAY", ":79", 1);
  auto unreachable = ScreenSource::with_display({}, std::nullopt, *session, x264_encoder());
  ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "no display found");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().display(), "screen capture unavailable: cannot open display :79");
}

// Fitted displays through RandR, with the real helper (the scripted helper
// program in "real" mode) on a screen whose framebuffer allows 1280×1280.
class ScriptedHelperPlatform final : public VirtualDisplays {
 public:
  bool available() override { return inner_->available(); }
  std::string unavailable_text() override { return inner_->unavailable_text(); }
  core::Result<std::string> executable_path() override { return std::string(CORVEL_TEST_DISPLAY_HELPER); }
  core::Result<std::vector<std::uint32_t>> active_displays() override { return inner_->active_displays(); }
  core::Result<std::unique_ptr<VirtualDisplay>> create_display(std::uint32_t w, std::uint32_t h) override {
    return inner_->create_display(w, h);
  }
  core::Result<bool> restore_displays() override { return inner_->restore_displays(); }

 private:
  std::shared_ptr<VirtualDisplays> inner_ = make_virtual_displays();
};

// The X11 media session, with its fitted displays made by the scripted helper.
class TestMediaSession final : public MediaSession {
 public:
  explicit TestMediaSession(std::shared_ptr<MediaSession> inner) : inner_(std::move(inner)) {}
  std::uint32_t pixel_scale() const override { return inner_->pixel_scale(); }
  core::Result<std::vector<DisplayInfo>> shareable_displays() override { return inner_->shareable_displays(); }
  std::uint32_t main_display_id() override { return inner_->main_display_id(); }
  core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo& display,
                                                            const StreamSettings& settings) override {
    return inner_->open_capture(display, settings);
  }
  core::Result<std::unique_ptr<FittedDisplay>> start_fitted_display(std::uint32_t w, std::uint32_t h) override {
    auto display = HelperDisplay::start(std::make_shared<ScriptedHelperPlatform>(), w, h);
    if (!display) return core::fail(std::move(display).error());
    return std::unique_ptr<FittedDisplay>(std::move(*display));
  }
  std::shared_ptr<EventPoster> poster() override { return inner_->poster(); }

 private:
  std::shared_ptr<MediaSession> inner_;
};

class RandrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server == nullptr) GTEST_SKIP() << "no Xvfb could be started";
    ::setenv("CORVEL_TEST_HELPER_MODE", "real", 1);
  }
  void TearDown() override { ::unsetenv("CORVEL_TEST_HELPER_MODE"); }

  std::pair<int, int> screen_size() {
    // Xlib keeps the screen size it learned when connecting, so a new connection is opened for
    // each query to see the size after a RandR change.
    Painter p;
    return {p.width(), p.height()};
  }

  // Each test gets its own server, because these tests change the screen size and must not pass
  // that on.
  std::unique_ptr<testing::Xvfb> server = testing::Xvfb::start_as_display("1280x1280x24");
  Frames frames;

  // Waits up to `limit` for the screen to be `size`.
  bool wait_for_screen(std::pair<int, int> size, std::chrono::milliseconds limit = 5000ms) {
    const auto began = std::chrono::steady_clock::now();
    while (screen_size() != size) {
      if (std::chrono::steady_clock::now() - began > limit) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Whether the record of the screen before the first fitted display is on the root window.
  static bool original_recorded() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    const Atom atom = XInternAtom(d, "_CORVEL_ORIGINAL_SCREEN", True);
    bool recorded = false;
    if (atom != 0) {
      int count = 0;
      Atom* atoms = XListProperties(d, XDefaultRootWindow(d), &count);
      for (int i = 0; i < count; ++i) recorded = recorded || atoms[i] == atom;
      if (atoms != nullptr) XFree(atoms);
    }
    XCloseDisplay(d);
    return recorded;
  }
};

TEST_F(RandrTest, FittedSourceCapturesAScreenOfTheFittedSizeAndRestoresIt) {
  EXPECT_TRUE(make_virtual_displays()->available());
  auto source = FittedSource::create({}, true, core::Viewport{390, 844},
                                     std::make_shared<TestMediaSession>(x11_session()), x264_encoder());
  ASSERT_TRUE(source.ok()) << source.error().display();
  ASSERT_TRUE((*source)->has_display());
  EXPECT_EQ((*source)->video_size(), std::make_pair(592u, 1280u));
  EXPECT_EQ(screen_size(), std::make_pair(592, 1280));
  ASSERT_TRUE((*source)->start(frames.sink()).ok());
  auto got = frames.wait(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].header.width, 592u);
  EXPECT_EQ(got[0].header.height, 1280u);

  ASSERT_TRUE((*source)->set_viewport({1366, 1024}).ok());
  EXPECT_EQ(screen_size(), std::make_pair(1280, 960));
  EXPECT_EQ((*source)->video_size(), std::make_pair(1280u, 960u));

  (*source)->stop();
  EXPECT_EQ(screen_size(), std::make_pair(1280, 1280));
}


// The process ID the scripted helper wrote, once it did.
pid_t helper_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// A fitted display's helper killed with SIGKILL while its display is up
// cannot put the screen back: the main process does, at once, from the
// record made before the first fitted display.
TEST_F(RandrTest, AKilledHelperLeavesTheScreenRestored) {
  ASSERT_EQ(screen_size(), std::make_pair(1280, 1280));
  const auto pid_file =
      std::filesystem::temp_directory_path() / ("corvel-helper-pid-" + std::to_string(::getpid()));
  std::filesystem::remove(pid_file);
  ::setenv("CORVEL_TEST_HELPER_PID", pid_file.c_str(), 1);
  auto display = HelperDisplay::start(std::make_shared<ScriptedHelperPlatform>(), 592, 1280);
  ::unsetenv("CORVEL_TEST_HELPER_PID");
  ASSERT_TRUE(display.ok()) << display.error().display();
  EXPECT_EQ(screen_size(), std::make_pair(592, 1280));
  const pid_t pid = helper_pid(pid_file);
  std::filesystem::remove(pid_file);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(wait_for_screen({1280, 1280})) << "the screen is still " << screen_size().first << "x"
                                             << screen_size().second;
  EXPECT_FALSE(original_recorded());
  display->reset();
  EXPECT_EQ(screen_size(), std::make_pair(1280, 1280));

  // The next fitted display works as ever.
  auto next = HelperDisplay::start(std::make_shared<ScriptedHelperPlatform>(), 720, 1280);
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(screen_size(), std::make_pair(720, 1280));
  next->reset();
  EXPECT_EQ(screen_size(), std::make_pair(1280, 1280));
}

// A helper that ignores the end of its input is killed by `~HelperDisplay`;
// the screen is put back all the same.
TEST_F(RandrTest, AHelperKilledAtItsEndLeavesTheScreenRestored) {
  ::setenv("CORVEL_TEST_HELPER_MODE", "real-stubborn", 1);
  HelperLimits limits;
  limits.exit = 300ms;
  auto display = HelperDisplay::start(std::make_shared<ScriptedHelperPlatform>(), 592, 1280, limits);
  ASSERT_TRUE(display.ok()) << display.error().display();
  EXPECT_EQ(screen_size(), std::make_pair(592, 1280));
  const auto began = std::chrono::steady_clock::now();
  display->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(screen_size(), std::make_pair(1280, 1280));
  EXPECT_FALSE(original_recorded());
}

// A helper killed while no fitted display of ours watches it (the whole host
// was killed, say) leaves its mode on the screen; the next fitted display
// must not take that mode for the screen's own, and puts back the screen as
// it was before the first.
TEST_F(RandrTest, AKilledHelpersModeIsNeverTakenForTheOriginal) {
  ASSERT_EQ(screen_size(), std::make_pair(1280, 1280));
  auto child = ChildProcess::spawn(CORVEL_TEST_DISPLAY_HELPER, {std::string(kHelperFlag), "592", "1280"});
  ASSERT_TRUE(child.ok());
  auto errors = (*child)->take_errors();
  auto output = (*child)->take_output();
  EXPECT_THAT(output->read_line(), ::testing::StartsWith("ready "));
  EXPECT_EQ(screen_size(), std::make_pair(592, 1280));
  (*child)->kill();
  (*child)->wait();
  EXPECT_EQ(screen_size(), std::make_pair(592, 1280)) << "no fitted display watched this helper";

  auto display = HelperDisplay::start(std::make_shared<ScriptedHelperPlatform>(), 720, 1280);
  ASSERT_TRUE(display.ok()) << display.error().display();
  EXPECT_EQ(screen_size(), std::make_pair(720, 1280));
  display->reset();
  EXPECT_EQ(screen_size(), std::make_pair(1280, 1280));
}

TEST_F(RandrTest, CaptureFollowsAScreenThatChangesSize) {
  auto source = ScreenSource::with_display({}, std::nullopt, *x11_session(), x264_encoder());
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE((*source)->start(frames.sink()).ok());
  frames.wait(1);
  auto display = HelperDisplay::start(std::make_shared<ScriptedHelperPlatform>(), 720, 1280);
  ASSERT_TRUE(display.ok()) << display.error().display();
  EXPECT_EQ(screen_size(), std::make_pair(720, 1280));
  (*source)->request_keyframe();
  Painter painter;
  painter.fill(0, 0, 100, 100, 0xffffff);
  const std::size_t now = frames.count_after(300ms);
  painter.fill(0, 0, 100, 100, 0x000000);
  auto got = frames.wait(now + 1);
  ASSERT_GT(got.size(), now);
  // Still the picture size the source was built for.
  EXPECT_EQ(got.back().header.width, 1280u);
  EXPECT_EQ(got.back().header.height, 1280u);
  Decoder decoder;
  for (const auto& f : got) decoder.decode(f);
  EXPECT_EQ(decoder.width, 1280);
}

}  // namespace
}  // namespace corvel::host

namespace corvel::host {
namespace {

// The X server going away mid-capture ends the capture and is reported to
// the source's failure sink (a session then closes with code 3), without
// ending the process.
TEST(X11ServerLoss, CaptureReportsTheLostServerToItsFailureSink) {
#if defined(__SANITIZE_THREAD__)
  // libX11 1.8 releases its display lock twice on the I/O-error path, which
  // ThreadSanitizer reports from inside the library.
  GTEST_SKIP() << "libX11's I/O-error path is not ThreadSanitizer-clean";
#endif
  auto server = testing::Xvfb::start_as_display("320x240x24");
  if (server == nullptr) GTEST_SKIP() << "no Xvfb could be started";
  Frames frames;
  auto source = ScreenSource::with_display({}, std::nullopt, *x11_session(), x264_encoder());
  ASSERT_TRUE(source.ok());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> failures;
  (*source)->set_failure_sink([&](core::Error error) {
    std::lock_guard lock(mutex);
    failures.push_back(error.display());
    changed.notify_all();
  });
  ASSERT_TRUE((*source)->start(frames.sink()).ok());
  frames.wait(1);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(failures.empty());
  }
  server.reset();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return !failures.empty(); }));
  }
  (*source)->stop();
  // Still here: the broken connection did not end the process.
  EXPECT_GE(frames.count_after(0ms), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(failures, (std::vector<std::string>{"screen capture unavailable: the X server connection was lost"}));
}

}  // namespace
}  // namespace corvel::host
