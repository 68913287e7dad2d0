// The X11 capture source against a real X server (Xvfb, 1920x1080 at depth 24): what is
// drawn on the root window comes back pixel for pixel.
#include "platform/linux/x11/screen_capturer_x11.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <thread>

#include "support/run_coro.hpp"
#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_media.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace zelbra::platform::x11 {
namespace {

using namespace std::chrono_literals;
using media::CapturedFrame;
using media::FrameSize;

constexpr FrameSize kScreen{1920, 1080};

// 0x00RRGGBB of the pixel at (x, y).
using Pattern = std::function<std::uint32_t(std::uint32_t, std::uint32_t)>;

std::uint32_t gradient(std::uint32_t x, std::uint32_t y) {
  return ((x * 7 + y) & 0xff) << 16 | ((y * 3) & 0xff) << 8 | ((x ^ y) & 0xff);
}
Pattern solid(std::uint32_t rgb) {
  return [rgb](std::uint32_t, std::uint32_t) { return rgb; };
}

// Draws on the root window through a connection of the test's own. The connection
// stays open for the whole test: the server resets, painting the root anew, when its
// last client leaves.
class Painter {
 public:
  Painter() {
    auto connection = Connection::open();
    if (connection) connection_ = std::move(*connection);
  }
  void draw(const Pattern& pattern);
  // A small rectangle of one colour: a change the server reports at once.
  void fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb);

 private:
  std::unique_ptr<Connection> connection_;
};

void Painter::draw(const Pattern& pattern) {
  auto& connection = connection_;
  ASSERT_TRUE(connection) << "no display to draw on";
  Display* display = connection->display();
  const int screen = DefaultScreen(display);
  auto* pixels = static_cast<char*>(std::malloc(std::size_t{kScreen.width} * kScreen.height * 4));
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                               pixels, kScreen.width, kScreen.height, 32, 0);
  ASSERT_TRUE(image);
  for (std::uint32_t y = 0; y < kScreen.height; ++y) {
    for (std::uint32_t x = 0; x < kScreen.width; ++x) XPutPixel(image, x, y, pattern(x, y));
  }
  XPutImage(display, connection->root(), DefaultGC(display, screen), image, 0, 0, 0, 0, kScreen.width,
            kScreen.height);
  XSync(display, False);
  XDestroyImage(image);  // frees the pixels too
}

void Painter::fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb) {
  ASSERT_TRUE(connection_) << "no display to draw on";
  Display* display = connection_->display();
  GC gc = XCreateGC(display, connection_->root(), 0, nullptr);
  XSetForeground(display, gc, rgb);
  XFillRectangle(display, connection_->root(), gc, x, y, width, height);
  XFreeGC(display, gc);
  XSync(display, False);
}

// 0x00RRGGBB of a frame's pixel.
std::uint32_t pixel_at(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = frame.data.data() + (std::size_t{y} * frame.width + x) * 4;
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// Whether `frame` shows `bytes` (each byte within `tolerance`), the undefined fourth
// byte of each pixel aside.
bool shows(std::span<const std::uint8_t> frame, const std::vector<std::uint8_t>& bytes, int tolerance = 0) {
  if (frame.size() != bytes.size()) return false;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (i % 4 != 3 && std::abs(int(frame[i]) - int(bytes[i])) > tolerance) return false;
  }
  return true;
}

// The BGRA bytes a frame of `size` should hold when the screen shows `pattern`
// unscaled (or a solid colour at any size).
std::vector<std::uint8_t> expected_bgra(const Pattern& pattern, FrameSize size) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::size_t{size.width} * size.height * 4);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const std::uint32_t rgb = pattern(x, y);
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(rgb >> 8),
                                 static_cast<std::uint8_t>(rgb >> 16), 0xff});
    }
  }
  return bytes;
}

class ScreenCapturerX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = X11ScreenCapturer::create();
    ASSERT_TRUE(created) << created.error();
    capturer_ = std::move(*created);
  }
  void TearDown() override {
    if (capturer_) testing::run_coro(ctx_, capturer_->stop());
  }

  Result<void> start(std::optional<FrameSize> target, std::uint32_t fps) {
    return testing::run_coro(ctx_, capturer_->start(target, fps));
  }
  Result<CapturedFrame> next() { return testing::run_coro(ctx_, capturer_->next_frame()); }

  // Frames until one holds `bytes` (exactly, or each byte within `tolerance`); the last
  // frame read when none does in time.
  std::optional<CapturedFrame> frame_showing(const std::vector<std::uint8_t>& bytes, int tolerance = 0) {
    std::optional<CapturedFrame> last;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = next();
      if (!frame) {
        ADD_FAILURE() << frame.error();
        return std::nullopt;
      }
      last = std::move(*frame);
      if (shows(last->data, bytes, tolerance)) return last;
    }
    std::size_t at = 0;
    while (last && at < bytes.size() && at < last->data.size() && (at % 4 == 3 || last->data[at] == bytes[at])) ++at;
    ADD_FAILURE() << "the screen's pixels never came back; first difference at byte " << at << ": "
                  << (last && at < last->data.size() ? int(last->data[at]) : -1) << " instead of "
                  << (at < bytes.size() ? int(bytes[at]) : -1);

    return last;
  }

  void draw(const Pattern& pattern) { painter_.draw(pattern); }

  Painter painter_;
  boost::asio::io_context ctx_;
  std::unique_ptr<X11ScreenCapturer> capturer_;
};

TEST_F(ScreenCapturerX11, FindsThePrimaryMonitor) {
  auto monitor = primary_monitor();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->x, 0);
  EXPECT_EQ(monitor->y, 0);
  EXPECT_EQ(monitor->size, kScreen);
  EXPECT_EQ(capturer_->dims(), kScreen) << "before any start: the display's size";
}

TEST_F(ScreenCapturerX11, CapturesTheScreenPixelForPixel) {
  draw(gradient);
  const auto before_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto started = start(std::nullopt, 30);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(capturer_->uses_shared_memory());
  EXPECT_EQ(capturer_->dims(), kScreen);

  auto frame = frame_showing(expected_bgra(gradient, kScreen));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, kScreen.width);
  EXPECT_EQ(frame->height, kScreen.height);
  EXPECT_EQ(frame->data.size(), std::size_t{kScreen.width} * kScreen.height * 4);
  EXPECT_GE(frame->timestamp_us, before_us);
}

TEST_F(ScreenCapturerX11, ScalesToATargetSizeEvenAnOddOne) {
  draw(solid(0x336699));
  const FrameSize target{1001, 703};
  ASSERT_TRUE(start(target, 30));
  EXPECT_EQ(capturer_->dims(), target);
  // libyuv's filters interpolate with 7-bit weights: a flat colour may come out a
  // shade darker.
  auto frame = frame_showing(expected_bgra(solid(0x336699), target), 3);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, target.width);
  EXPECT_EQ(frame->height, target.height);
}

TEST_F(ScreenCapturerX11, RejectsAnEmptyOrHugeTargetSize) {
  for (FrameSize target : {FrameSize{0, 720}, FrameSize{1280, 0}, FrameSize{100000, 100000}}) {
    auto started = start(target, 30);
    ASSERT_FALSE(started) << target.width << "x" << target.height;
    EXPECT_EQ(started.kind(), ErrorKind::Malformed);
    EXPECT_EQ(next().error(), media::kCapturerNotStarted) << "a failed start leaves it stopped";
  }
}

TEST(CopyOpaqueRows, DropsRowPaddingAndMakesPixelsOpaque) {
  // Two rows of three pixels with 8 bytes of padding after each (stride 20).
  std::vector<std::uint8_t> padded;
  for (int row = 0; row < 2; ++row) {
    for (int px = 0; px < 3; ++px) padded.insert(padded.end(), {std::uint8_t(px), std::uint8_t(row), 9, 0});
    padded.insert(padded.end(), 8, 0xee);
  }
  std::vector<std::uint8_t> out(2 * 3 * 4, 0);
  ASSERT_TRUE(copy_opaque_rows(padded.data(), padded.size(), 20, 3, 2, out.data()));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 9, 255, 1, 0, 9, 255, 2, 0, 9, 255,  //
                                            0, 1, 9, 255, 1, 1, 9, 255, 2, 1, 9, 255}));

  // The last row needs only its pixels, not its padding.
  EXPECT_TRUE(copy_opaque_rows(padded.data(), 32, 20, 3, 2, out.data()));
  std::vector<std::uint8_t> untouched(out.size(), 0x55);
  EXPECT_FALSE(copy_opaque_rows(padded.data(), 31, 20, 3, 2, untouched.data())) << "source too short";
  EXPECT_FALSE(copy_opaque_rows(padded.data(), padded.size(), 8, 3, 2, untouched.data())) << "stride below a row";
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(out.size(), 0x55));

  // Wide rows go through the vector path; the padding byte must still become 255.
  std::vector<std::uint8_t> wide(37 * 4 + 4, 0x10), wide_out(37 * 4);
  ASSERT_TRUE(copy_opaque_rows(wide.data(), wide.size(), 37 * 4 + 4, 37, 1, wide_out.data()));
  for (std::size_t i = 0; i < wide_out.size(); ++i) ASSERT_EQ(wide_out[i], i % 4 == 3 ? 0xff : 0x10) << i;
}

TEST_F(ScreenCapturerX11, ASlowReaderGetsTheNewestQueuedFrame) {
  const auto a = solid(0xff0000), b = solid(0x0000ff);
  draw(a);
  // One frame a second: the first (A) right at the start, the second (B) a second later,
  // the third finds the queue full and is dropped.
  ASSERT_TRUE(start(std::nullopt, 1));
  std::this_thread::sleep_for(300ms);
  // One request: drawing pixel by pixel may take longer than a second under a sanitizer.
  painter_.fill(0, 0, kScreen.width, kScreen.height, 0x0000ff);
  // Until a frame found the queue full; a sanitizer build on a busy machine may take far
  // longer than the two seconds this needs.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (capturer_->frames_dropped() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_GE(capturer_->frames_dropped(), 1u);
  auto frame = next();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(shows(frame->data, expected_bgra(b, kScreen))) << "the older queued frame came back";
}

TEST_F(ScreenCapturerX11, HeldFramesStayIntactUntilDroppedEvenAfterStop) {
  draw(gradient);
  ASSERT_TRUE(start(std::nullopt, 60));
  const auto expected = expected_bgra(gradient, kScreen);
  ASSERT_TRUE(frame_showing(expected));
  // Holding all but the queue's share of the buffers.
  std::vector<CapturedFrame> held;
  while (held.size() < kCaptureBuffers - media::kCaptureQueueFrames) {
    auto frame = next();
    ASSERT_TRUE(frame) << frame.error();
    held.push_back(std::move(*frame));
  }
  // The screen changes: the capture must skip ticks (counted) rather than make more
  // buffers or reuse a held one.
  const auto dropped_before = capturer_->frames_dropped();
  draw(solid(0x00ff00));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (capturer_->frames_dropped() == dropped_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(capturer_->frames_dropped(), dropped_before);
  testing::run_coro(ctx_, capturer_->stop());
  for (const auto& frame : held) EXPECT_TRUE(shows(frame.data, expected)) << "a held frame was overwritten";
  // Copies share the pixels; the last one to go frees them (the sanitizers watch).
  CapturedFrame copy = held.front();
  held.clear();
  EXPECT_TRUE(shows(copy.data, expected));
}

// Nothing changes: a frame a second, so the media server keeps the track alive, and no
// more. A change then is captured as soon as the server reports it, not at the still
// screen's next turn.
TEST_F(ScreenCapturerX11, AStillScreenIsCapturedOnceASecondAndAChangeAtOnce) {
  draw(solid(0x202020));
  ASSERT_TRUE(start(std::nullopt, 30));
  ASSERT_TRUE(frame_showing(expected_bgra(solid(0x202020), kScreen)));
  // On a slow machine the first picture's damage can come in pieces, each captured at
  // once: the still screen starts at the first half-second gap between frames.
  std::optional<CapturedFrame> last;
  const auto settle_until = std::chrono::steady_clock::now() + 10s;
  for (bool settled = false; !settled;) {
    ASSERT_LT(std::chrono::steady_clock::now(), settle_until) << "the still screen never went quiet";
    auto frame = next();
    ASSERT_TRUE(frame) << frame.error();
    settled = last && frame->timestamp_us - last->timestamp_us >= 500'000;
    last = std::move(*frame);
  }
  const auto still_from = std::chrono::steady_clock::now();
  int frames = 0;
  while (std::chrono::steady_clock::now() - still_from < 3s) {
    auto frame = next();
    ASSERT_TRUE(frame) << frame.error();
    last = std::move(*frame);
    ++frames;
  }
  EXPECT_GE(frames, 2) << "a still screen must still be sent now and then";
  EXPECT_LE(frames, 4) << "a still screen was captured " << frames << " times in 3 s at 30 fps";

  // Right after a still screen's frame, so its next one is a second away.
  painter_.fill(100, 200, 40, 30, 0xff8000);
  auto changed = next();
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(pixel_at(*changed, 110, 210), 0xff8000u) << "the first frame after the change missed it";
  EXPECT_LT(changed->timestamp_us - last->timestamp_us, 1'000'000) << "the change waited for the still screen's turn";
}

TEST_F(ScreenCapturerX11, ClampsTheRateAndIgnoresASecondStart) {
  struct Case {
    std::uint32_t asked, configured;
  };
  for (auto c : {Case{0, 1}, Case{1000, 60}, Case{24, 24}}) {
    ASSERT_TRUE(start(std::nullopt, c.asked));
    EXPECT_EQ(capturer_->fps(), c.configured) << c.asked;
    // Already started: nothing changes, neither the rate nor the size.
    ASSERT_TRUE(start(FrameSize{640, 360}, 5));
    EXPECT_EQ(capturer_->fps(), c.configured);
    EXPECT_EQ(capturer_->dims(), kScreen);
    ASSERT_TRUE(next());
    testing::run_coro(ctx_, capturer_->stop());
  }
}

TEST_F(ScreenCapturerX11, NextFrameNeedsARunningCapture) {
  auto before = next();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), media::kCapturerNotStarted);
  for (int cycle = 0; cycle < 5; ++cycle) {
    ASSERT_TRUE(start(cycle % 2 == 0 ? std::optional<FrameSize>(FrameSize{800, 600}) : std::nullopt, 60)) << cycle;
    auto frame = next();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->data.size(), std::size_t{frame->width} * frame->height * 4);
    testing::run_coro(ctx_, capturer_->stop());
    auto after = next();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), media::kCapturerNotStarted);
  }
  EXPECT_EQ(capturer_->dims(), (FrameSize{800, 600})) << "the size of the last start stays";
}

// The first CRTC shows a mode of another size for as long as this lives, as after the
// student changed the resolution; then the old mode is back.
class ResolutionChange {
 public:
  explicit ResolutionChange(FrameSize size) {
    auto connection = Connection::open();
    if (!connection) return;
    connection_ = std::move(*connection);
    Display* display = connection_->display();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, connection_->root());
    if (!resources || resources->ncrtc < 1 || resources->noutput < 1) return;
    crtc_ = resources->crtcs[0];
    output_ = resources->outputs[0];
    XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, crtc_);
    original_ = info->mode;
    XRRFreeCrtcInfo(info);
    std::string name = "zelbra-test-" + std::to_string(size.width) + "x" + std::to_string(size.height);
    XRRModeInfo mode{};
    mode.width = size.width;
    mode.height = size.height;
    mode.dotClock = 60ul * size.width * size.height;
    mode.hTotal = size.width;
    mode.vTotal = size.height;
    mode.name = name.data();
    mode.nameLength = static_cast<unsigned>(name.size());
    mode_ = XRRCreateMode(display, connection_->root(), &mode);
    XRRAddOutputMode(display, output_, mode_);
    changed_ = XRRSetCrtcConfig(display, resources, crtc_, CurrentTime, 0, 0, mode_, RR_Rotate_0, &output_, 1) ==
               Success;
    XRRFreeScreenResources(resources);
    XSync(display, False);
  }
  ~ResolutionChange() {
    if (!connection_ || mode_ == 0) return;
    Display* display = connection_->display();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, connection_->root());
    XRRSetCrtcConfig(display, resources, crtc_, CurrentTime, 0, 0, original_, RR_Rotate_0, &output_, 1);
    XRRFreeScreenResources(resources);
    XRRDeleteOutputMode(display, output_, mode_);
    XRRDestroyMode(display, mode_);
    XSync(display, False);
  }
  bool changed() const { return changed_; }

 private:
  std::unique_ptr<Connection> connection_;
  RRCrtc crtc_ = 0;
  RROutput output_ = 0;
  RRMode original_ = 0, mode_ = 0;
  bool changed_ = false;
};

TEST_F(ScreenCapturerX11, FollowsAResolutionChangeWithoutARestart) {
  ASSERT_TRUE(start(std::nullopt, 30));
  ASSERT_TRUE(next());
  auto size_of_next_frames = [&](FrameSize wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = next();
      if (!frame) return false;
      if (frame->width == wanted.width && frame->height == wanted.height) {
        return frame->data.size() == std::size_t{wanted.width} * wanted.height * 4;
      }
    }
    return false;
  };
  {
    ResolutionChange smaller({1280, 720});
    ASSERT_TRUE(smaller.changed()) << "Xvfb refused the mode";
    EXPECT_TRUE(size_of_next_frames({1280, 720})) << "the capture kept the old size";
    EXPECT_EQ(capturer_->dims(), (FrameSize{1280, 720}));
  }
  EXPECT_TRUE(size_of_next_frames(kScreen)) << "the capture did not follow the way back";
  EXPECT_EQ(capturer_->dims(), kScreen);
}

}  // namespace
}  // namespace zelbra::platform::x11
