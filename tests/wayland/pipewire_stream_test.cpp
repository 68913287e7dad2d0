// The PipeWire stream consumer on a real screen: mutter's own screen cast of the
// headless session's monitor, the session's PipeWire daemon, and descriptors that are
// not a PipeWire remote at all.
#include "platform/linux/wayland/pipewire_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/pointer_shape.hpp"
#include "wayland/mutter_screencast.hpp"
#include "wayland/oracle.hpp"

namespace zelbra::platform::wayland {
namespace {

using namespace std::chrono_literals;
using zelbra::testing::wayland::connect_pipewire;
using zelbra::testing::wayland::MutterScreenCast;
using zelbra::testing::wayland::Oracle;

// Checks only that both variables exist; an empty value counts as set.
bool in_gnome_session() {
  return std::getenv("WAYLAND_DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

// Uses the system clock because the result is compared with frame timestamps, which are expected
// to be wall-clock time.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the callbacks delivered so far.
struct Arrivals {
  std::size_t frames = 0;
  // Only the newest frame is kept, while the counter above covers them all.
  std::optional<media::CapturedFrame> last_frame;
  std::size_t cursors = 0;
  std::optional<media::PixelPoint> last_position;
  std::optional<media::PointerImage> last_visible_image;  // the last one with pixels
  std::vector<std::string> ended;
  // These two count callbacks that came after the first end report; the tests expect both to stay
  // at zero.
  std::size_t frames_after_end = 0;
  std::size_t cursors_after_end = 0;
  std::size_t calls_after_destroy = 0;
};

// Collects the callbacks (they run on PipeWire's thread) for the test thread to wait on.
class Inbox {
 public:
  // The callbacks hold a pointer to this inbox, so it must outlive any stream opened with them.
  // Declaring the inbox before the stream gives that order.
  PipeWireCallbacks callbacks() {
    return PipeWireCallbacks{
        .frame = [this](media::CapturedFrame frame) {
          update([&](Arrivals& a) {
            ++a.frames;
            if (!a.ended.empty()) ++a.frames_after_end;
            a.last_frame = std::move(frame);
          });
        },
        .cursor = [this](const CursorMeta& cursor) {
          update([&](Arrivals& a) {
            ++a.cursors;
            if (!a.ended.empty()) ++a.cursors_after_end;
            // An update may lack a position or an image. What came earlier is then kept, so the
            // stored position and image can stem from different callbacks.
            if (cursor.position) a.last_position = cursor.position;
            // An image of zero width has no pixels and does not replace the last visible one.
            if (cursor.image && cursor.image->width > 0) a.last_visible_image = cursor.image;
          });
        },
        .ended = [this](std::string reason) { update([&](Arrivals& a) { a.ended.push_back(std::move(reason)); }); },
    };
  }

  // Returns whether the condition held, with a last check when the limit runs out. The condition
  // runs with the mutex held, so it must look only at the Arrivals it is given: calling snapshot()
  // from inside it would lock the same mutex twice.
  bool wait_until(const std::function<bool(const Arrivals&)>& condition, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return condition(arrivals_); });
  }

  // Returns a copy, so a test can examine it at leisure while callbacks keep arriving.
  Arrivals snapshot() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

  // Called once the stream is destroyed: any callback after this is counted.
  void stream_destroyed() {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
  }

 private:
  // The frame, cursor and end callbacks all go through here, which is why one check of destroyed_
  // catches a late call of any kind. A late call is counted and its change still applied.
  void update(const std::function<void(Arrivals&)>& change) {
    {
      std::lock_guard lock(mutex_);
      if (destroyed_) ++arrivals_.calls_after_destroy;
      change(arrivals_);
    }
    // Notified after the lock is released, so the woken test thread does not run straight into a
    // held mutex.
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Arrivals arrivals_;
  bool destroyed_ = false;
};

struct Rgb {
  int r, g, b;
};

// The caller keeps x and y inside the frame; nothing is checked here. With a stride of 7680 bytes,
// pixel (2, 1) starts at byte 7680 + 8 = 7688.
Rgb pixel_at(const media::CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = frame.data.data() + std::size_t{y} * frame.stride() + std::size_t{x} * 4;
  return Rgb{p[2], p[1], p[0]};  // B, G, R in memory
}

// Allows each channel to be off by up to 8: for a wanted 255, 247 still matches and 246 does not.
bool near(Rgb seen, Rgb wanted) {
  return std::abs(seen.r - wanted.r) <= 8 && std::abs(seen.g - wanted.g) <= 8 && std::abs(seen.b - wanted.b) <= 8;
}

std::string describe(Rgb c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// Gives each test a cast of its own and an inbox. Streams are locals of the test bodies, so they
// are gone before the fixture destroys inbox_, which their callbacks point into.
class PipeWireStreamOnMutter : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can use
    // cast_ without checking it.
    if (!in_gnome_session()) GTEST_SKIP() << "needs a GNOME session (WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS)";
    auto cast = MutterScreenCast::start();
    ASSERT_TRUE(cast) << cast.error();
    cast_ = std::move(*cast);
  }

  std::unique_ptr<PipeWireStream> open_stream() { return open_stream(*cast_, inbox_); }

  // Takes the cast and the inbox as arguments so that a test can watch a second cast beside the
  // fixture's own.
  static std::unique_ptr<PipeWireStream> open_stream(const MutterScreenCast& cast, Inbox& inbox) {
    auto fd = connect_pipewire();
    if (!fd) {
      // The ASSERT macros return without a value and cannot be used in a function that returns
      // one, so the failure is recorded and null returned; callers assert on the pointer.
      ADD_FAILURE() << fd.error();
      return nullptr;
    }
    // open takes over the descriptor even when it fails, so it is not closed here on either path.
    auto stream = PipeWireStream::open(*fd, cast.node_id(), inbox.callbacks());
    if (!stream) {
      ADD_FAILURE() << stream.error();
      return nullptr;
    }
    return std::move(*stream);
  }

  bool wait_for_frame() {
    return inbox_.wait_until([](const Arrivals& a) { return a.frames > 0; });
  }

  std::unique_ptr<MutterScreenCast> cast_;
  Inbox inbox_;
};

TEST_F(PipeWireStreamOnMutter, FramesComeAtTheMonitorSizePackedOpaqueAndStamped) {
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(wait_for_frame()) << "no frame from mutter's screen cast";

  // Held by value because the snapshot is a temporary that is gone after this statement.
  const media::CapturedFrame frame = *inbox_.snapshot().last_frame;
  const media::FrameSize expected = cast_->size();
  EXPECT_EQ(frame.width, expected.width);
  EXPECT_EQ(frame.height, expected.height);
  EXPECT_EQ(stream->size(), expected);
  ASSERT_EQ(frame.data.size(), std::size_t{frame.width} * frame.height * 4) << "rows are packed, 4 bytes a pixel";
  // Alpha is the fourth byte of each pixel, so the loop starts at index 3 and steps by 4.
  std::size_t translucent = 0;
  for (std::size_t i = 3; i < frame.data.size(); i += 4) translucent += frame.data[i] != 0xff;
  EXPECT_EQ(translucent, 0u) << "every pixel is opaque";
  // A minute of slack is plenty to tell the clocks apart: a stamp counted from boot would be off
  // by decades.
  EXPECT_LT(std::abs(frame.timestamp_us - now_us()), std::int64_t{60'000'000}) << "wall clock in microseconds";
}

// The oracle paints the whole screen in four known colours.
TEST_F(PipeWireStreamOnMutter, ScreenColoursArriveUnchangedInEveryQuadrant) {
  auto oracle = Oracle::launch();
  // Only an oracle that is not configured skips the test; one that is named but cannot be started
  // fails it.
  if (!oracle && oracle.kind() == ErrorKind::Unavailable) GTEST_SKIP() << oracle.error();
  ASSERT_TRUE(oracle) << oracle.error();
  auto ready = (*oracle)->wait_ready(30s);
  ASSERT_TRUE(ready) << ready.error();
  // Opened after the ready event, when the window covers the monitor and has settled.
  auto stream = open_stream();
  ASSERT_TRUE(stream);

  struct Quadrant {
    const char* name;
    double x, y;  // the quadrant's centre, as a fraction of the screen
    Rgb colour;
  };
  const Quadrant quadrants[] = {
      {"top left", 0.25, 0.25, {0xff, 0x00, 0x00}},
      {"top right", 0.75, 0.25, {0x00, 0xff, 0x00}},
      {"bottom left", 0.25, 0.75, {0x00, 0x00, 0xff}},
      {"bottom right", 0.75, 0.75, {0xff, 0xff, 0xff}},
  };
  // Samples one pixel at each quadrant's centre, far from the borders between colours. In a frame
  // 1920 pixels wide, 0.25 gives column 480 and 0.75 gives column 1440.
  const auto all_match = [&](const Arrivals& a) {
    if (!a.last_frame) return false;
    for (const auto& q : quadrants) {
      const auto x = static_cast<std::uint32_t>(a.last_frame->width * q.x);
      const auto y = static_cast<std::uint32_t>(a.last_frame->height * q.y);
      if (!near(pixel_at(*a.last_frame, x, y), q.colour)) return false;
    }
    return true;
  };
  // Every callback rechecks the condition, so early frames with other content do no harm as long
  // as a matching one follows in time. The rest runs only after a timeout and names each quadrant
  // that was wrong.
  if (inbox_.wait_until(all_match)) return;
  const auto seen = inbox_.snapshot();
  ASSERT_TRUE(seen.last_frame) << "no frame at all";
  for (const auto& q : quadrants) {
    const auto x = static_cast<std::uint32_t>(seen.last_frame->width * q.x);
    const auto y = static_cast<std::uint32_t>(seen.last_frame->height * q.y);
    EXPECT_TRUE(near(pixel_at(*seen.last_frame, x, y), q.colour))
        << q.name << ": wanted " << describe(q.colour) << ", got " << describe(pixel_at(*seen.last_frame, x, y));
  }
}

std::string describe(const std::optional<media::PixelPoint>& point) {
  return point ? std::to_string(point->x) + "," + std::to_string(point->y) : "none";
}

TEST_F(PipeWireStreamOnMutter, PointerComesAsMetadataWithItsPositionAndAnImage) {
  // A headless mutter has no pointer until something moves it, and a cast that began
  // before the pointer was first drawn never sends its image. So: show the pointer in
  // one cast, then watch another.
  const media::PixelPoint start{10, 20};
  {
    auto stream = open_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(wait_for_frame());
    ASSERT_TRUE(cast_->move_pointer(start.x, start.y));
    // An optional without a value never equals a point, so this also waits for the first position
    // to arrive.
    ASSERT_TRUE(inbox_.wait_until([&](const Arrivals& a) { return a.last_position == start; }))
        << "last position: " << describe(inbox_.snapshot().last_position);
  }
  auto cast = MutterScreenCast::start();
  ASSERT_TRUE(cast) << cast.error();
  Inbox inbox;
  auto stream = open_stream(**cast, inbox);
  ASSERT_TRUE(stream);
  // Nothing has moved the pointer through this second cast; the position must be the one the first
  // cast left behind.
  ASSERT_TRUE(inbox.wait_until([&](const Arrivals& a) { return a.last_visible_image && a.last_position == start; }))
      << "image " << (inbox.snapshot().last_visible_image ? "seen" : "never seen") << ", last position "
      << describe(inbox.snapshot().last_position);

  // Each target differs from the position before it, so a stale position cannot satisfy the wait.
  // The last one is the corner of the screen, where both coordinates are zero.
  for (const media::PixelPoint target : {media::PixelPoint{321, 234}, media::PixelPoint{1000, 600},
                                         media::PixelPoint{0, 0}}) {
    ASSERT_TRUE((*cast)->move_pointer(target.x, target.y));
    EXPECT_TRUE(inbox.wait_until([&](const Arrivals& a) { return a.last_position == target; }))
        << "moved to " << describe(target) << ", last position: " << describe(inbox.snapshot().last_position);
  }

  const Arrivals seen = inbox.snapshot();
  const media::PointerImage& image = *seen.last_visible_image;
  // The image holds one 32-bit value per pixel, unlike a frame's four separate bytes.
  ASSERT_EQ(image.argb.size(), std::size_t{image.width} * image.height);
  EXPECT_GE(image.hot_x, 0);
  EXPECT_GE(image.hot_y, 0);
  EXPECT_LT(image.hot_x, static_cast<std::int32_t>(image.width));
  EXPECT_LT(image.hot_y, static_cast<std::int32_t>(image.height));
  // Recomputed from the delivered fields, so the hash must match the very image it came with.
  EXPECT_EQ(image.hash, media::pointer_image_hash(image.width, image.height, image.hot_x, image.hot_y, image.argb));
  // Mutter's theme (Adwaita, which mutter depends on) draws the arrow black with a white
  // rim and a translucent shadow: greys only, so a channel read from the wrong byte shows.
  std::size_t black = 0, white = 0, not_grey = 0, not_premultiplied = 0;
  for (const std::uint32_t pixel : image.argb) {
    const std::uint32_t a = pixel >> 24, r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    black += pixel == 0xff000000u;
    white += pixel == 0xffffffffu;
    not_grey += r != g || g != b;
    // Premultiplied colour can never exceed its alpha: 0x80404040 passes, as 0x40 is below 0x80,
    // while 0x80ffffff would be counted.
    not_premultiplied += r > a || g > a || b > a;
  }
  EXPECT_GT(black, 0u) << "no opaque black pixel";
  EXPECT_GT(white, 0u) << "no opaque white pixel";
  EXPECT_EQ(not_grey, 0u);
  EXPECT_EQ(not_premultiplied, 0u) << "pixels are 0xAARRGGBB with premultiplied alpha";
}

TEST_F(PipeWireStreamOnMutter, CompositorEndingTheCastEndsTheStreamOnce) {
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  // Waits for a frame so that the cast is stopped on a stream that is already running.
  ASSERT_TRUE(wait_for_frame());

  ASSERT_TRUE(cast_->stop());
  ASSERT_TRUE(inbox_.wait_until([](const Arrivals& a) { return !a.ended.empty(); }))
      << "no end reported after mutter stopped the cast";
  std::this_thread::sleep_for(500ms);  // room for a second report or a late frame
  const Arrivals seen = inbox_.snapshot();
  EXPECT_EQ(seen.ended.size(), 1u);
  EXPECT_FALSE(seen.ended.front().empty());
  EXPECT_EQ(seen.frames_after_end, 0u);
  EXPECT_EQ(seen.cursors_after_end, 0u);
}

// Destroys a stream at two moments, right after opening and in the middle of steady traffic, and
// checks that it goes quickly and that no callback follows.
TEST_F(PipeWireStreamOnMutter, DestroyingReturnsPromptlyAndSilencesEveryCallback) {
  struct Case {
    const char* name;
    bool after_first_frame;
  };
  for (const Case& c : {Case{"while negotiating", false}, Case{"while the pointer moves", true}}) {
    SCOPED_TRACE(c.name);
    Inbox inbox;
    auto fd = connect_pipewire();
    ASSERT_TRUE(fd) << fd.error();
    auto stream = PipeWireStream::open(*fd, cast_->node_id(), inbox.callbacks());
    ASSERT_TRUE(stream) << stream.error();
    // A still screen sends nothing; a moving pointer keeps buffers coming while the
    // stream goes away.
    std::jthread mover;
    if (c.after_first_frame) {
      ASSERT_TRUE(inbox.wait_until([](const Arrivals& a) { return a.frames > 0; }));
      mover = std::jthread([this](std::stop_token stop) {
        // Sweeps x from 100 to 299 and starts again: step 199 gives 299, step 200 gives 100. The
        // test thread leaves cast_ alone until this thread has been joined.
        for (int step = 0; !stop.stop_requested(); ++step) (void)cast_->move_pointer(100 + step % 200, 300);
      });
      // More than ten cursor updates show that the movement really reaches the stream before it is
      // destroyed.
      ASSERT_TRUE(inbox.wait_until([](const Arrivals& a) { return a.cursors > 10; }));
    }

    const auto before = std::chrono::steady_clock::now();
    // Resets the unique_ptr inside the result, which runs the stream's destructor on this thread.
    stream->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // Marked only once the destructor has returned; callbacks that finish while it runs are
    // allowed.
    inbox.stream_destroyed();
    std::this_thread::sleep_for(300ms);
    // The pointer kept moving through the sleep above, to provoke late callbacks. Assigning an
    // empty jthread asks the old one to stop and joins it.
    mover = {};
    EXPECT_EQ(inbox.snapshot().calls_after_destroy, 0u);
    EXPECT_TRUE(inbox.snapshot().ended.empty()) << "going away is not an end the compositor caused";
  }
  // Ending the cast now would reach a stream that still listened.
  ASSERT_TRUE(cast_->stop());
}

TEST_F(PipeWireStreamOnMutter, ANodeThatIsNotOnTheRemoteFailsClearly) {
  auto fd = connect_pipewire();
  ASSERT_TRUE(fd) << fd.error();
  const std::uint32_t missing = cast_->node_id() + 100'000;
  auto stream = PipeWireStream::open(*fd, missing, inbox_.callbacks());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.kind(), ErrorKind::Unavailable);
  // The message has to name the node that was asked for, so a wrong id can be recognised from the
  // error alone.
  EXPECT_NE(stream.error().find("node " + std::to_string(missing)), std::string::npos) << stream.error();
}

// Needs no session: none of these reaches a PipeWire daemon.
TEST(PipeWireStreamOpen, DescriptorsThatAreNotAPipeWireRemoteFailClearlyAndAreClosed) {
  struct Case {
    const char* name;
    // Makes the descriptor to pass to open. A peer that must stay open during the call goes into
    // keep_open, and the loop below closes it afterwards.
    std::function<int(std::vector<int>& keep_open)> make;
    const char* says;
  };
  const Case cases[] = {
      {"no descriptor", [](std::vector<int>&) { return -1; }, "-1 is not an open descriptor"},
      {"a pipe",
       [](std::vector<int>& keep_open) {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
         // The write end stays open, so the descriptor under test is a working pipe and is refused
         // for its kind alone.
         keep_open.push_back(ends[1]);
         return ends[0];
       },
       "is not a socket"},
      {"a socket whose peer has gone",
       [](std::vector<int>&) {
         int ends[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
         ::close(ends[1]);
         return ends[0];
       },
       "connection failed"},
      {"a socket that never answers",
       [](std::vector<int>& keep_open) {
         int ends[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
         // The peer stays open but nobody reads or writes it: the connection looks alive and open
         // has to give up by itself.
         keep_open.push_back(ends[1]);
         return ends[0];
       },
       "did not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> keep_open;
    const int fd = c.make(keep_open);
    Inbox inbox;
    auto stream = PipeWireStream::open(fd, 42, inbox.callbacks());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.kind(), ErrorKind::Unavailable);
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix.
    EXPECT_EQ(stream.error().rfind("PipeWire: ", 0), 0u) << stream.error();
    EXPECT_NE(stream.error().find(c.says), std::string::npos) << stream.error();
    // The case without a descriptor has nothing to check. For the others, F_GETFD fails once the
    // descriptor has been closed.
    if (fd >= 0) {
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "open takes the descriptor, also when it fails";
    }
    for (const int end : keep_open) ::close(end);
    EXPECT_EQ(inbox.snapshot().ended.size(), 0u) << "a failed open reports nothing later";
  }
}

}  // namespace
}  // namespace zelbra::platform::wayland
