// The screen-share path, piece by piece, on a real X display (see docs/performance.md):
// one 1920x1080 frame through capture and conversion, its parts alone, a naive
// conversion to compare with, and the pump's delay from a queued frame to the room.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "media/frame_pump.hpp"
#include "platform/linux/x11/screen_capturer_x11.hpp"
#include "platform/linux/x11/x11_connection.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

namespace asio = boost::asio;
using zelbra::media::CapturedFrame;
using zelbra::media::FrameSize;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Keeps a busy picture on the root window for the whole run (and a client connected,
// so the server does not reset and repaint it).
class ScreenContent {
 public:
  static ScreenContent& instance() {
    static ScreenContent content;
    return content;
  }
  bool ok() const { return connection_ != nullptr; }

 private:
  ScreenContent() {
    auto connection = zelbra::platform::x11::Connection::open();
    if (!connection) return;
    connection_ = std::move(*connection);
    Display* display = connection_->display();
    const int screen = DefaultScreen(display);
    auto* pixels = static_cast<char*>(std::malloc(std::size_t{kWidth} * kHeight * 4));
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                                 pixels, kWidth, kHeight, 32, 0);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        XPutPixel(image, x, y, static_cast<unsigned long>(((x * 7 + y) & 0xff) << 16 | ((y * 3) & 0xff) << 8 | ((x ^ y) & 0xff)));
      }
    }
    XPutImage(display, connection_->root(), DefaultGC(display, screen), image, 0, 0, 0, 0, kWidth, kHeight);
    XSync(display, False);
    XDestroyImage(image);
  }
  std::unique_ptr<zelbra::platform::x11::Connection> connection_;
};

bool need_display(benchmark::State& state) {
  if (ScreenContent::instance().ok()) return true;
  state.SkipWithError("no X display (run under xvfb-run)");
  return false;
}

// A ready frame as the capture would deliver it.
CapturedFrame test_frame() {
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return CapturedFrame::owning(std::move(pixels), kWidth, kHeight, 1);
}

// (1) What the capture thread and the pump do per frame: the grabber's XShmGetImage into
// a pooled segment that is the frame, then the conversion into the pump's buffers; the
// frame goes back to the pool at the end of the iteration.
void BM_CaptureAndConvertFrame(benchmark::State& state) {
  if (!need_display(state)) return;
  auto grabber = zelbra::platform::x11::FrameGrabber::open(std::nullopt);
  if (!grabber || !(*grabber)->shared_memory()) {
    state.SkipWithError("no shared-memory capture");
    return;
  }
  zelbra::media::I420Converter converter;
  for (auto _ : state) {
    auto frame = (*grabber)->grab();
    if (!frame) {
      state.SkipWithError("grab failed");
      break;
    }
    frame->timestamp_us = 1;
    auto converted = converter.convert(*frame);
    benchmark::DoNotOptimize(converted);
  }
}
BENCHMARK(BM_CaptureAndConvertFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// (2) The server's copy alone: XShmGetImage of the whole screen into a segment.
void BM_XShmGetImage(benchmark::State& state) {
  if (!need_display(state)) return;
  auto connection = zelbra::platform::x11::Connection::open();
  Display* display = (*connection)->display();
  const int screen = DefaultScreen(display);
  XShmSegmentInfo segment{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                  nullptr, &segment, kWidth, kHeight);
  segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  XShmAttach(display, &segment);
  XSync(display, False);
  shmctl(segment.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    if (!XShmGetImage(display, (*connection)->root(), image, 0, 0, AllPlanes)) state.SkipWithError("XShmGetImage");
    benchmark::DoNotOptimize(image->data[0]);
  }
  XShmDetach(display, &segment);
  XSync(display, False);
  shmdt(segment.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);
}
BENCHMARK(BM_XShmGetImage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// (3) libyuv's conversion of a ready buffer into ready planes.
void BM_LibyuvARGBToI420(benchmark::State& state) {
  const CapturedFrame frame = test_frame();
  std::vector<std::uint8_t> y(kWidth * kHeight), u((kWidth / 2) * (kHeight / 2)), v(u.size());
  for (auto _ : state) {
    libyuv::ARGBToI420(frame.data.data(), kWidth * 4, y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2,
                       kWidth, kHeight);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_LibyuvARGBToI420)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// (4) The same conversion written plainly: BT.601 studio range, one pixel at a time,
// chroma from the average of each 2x2 block. Kept scalar on purpose.
__attribute__((optimize("no-tree-vectorize"))) void naive_bgra_to_i420(const std::uint8_t* bgra, int width,
                                                                       int height, std::uint8_t* y_plane,
                                                                       std::uint8_t* u_plane, std::uint8_t* v_plane) {
  const int chroma_width = (width + 1) / 2;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const std::uint8_t* px = bgra + (static_cast<std::size_t>(row) * width + col) * 4;
      y_plane[row * width + col] = static_cast<std::uint8_t>(((66 * px[2] + 129 * px[1] + 25 * px[0] + 128) >> 8) + 16);
    }
  }
  for (int row = 0; row < height; row += 2) {
    for (int col = 0; col < width; col += 2) {
      int b = 0, g = 0, r = 0, n = 0;
      for (int dy = 0; dy < 2 && row + dy < height; ++dy) {
        for (int dx = 0; dx < 2 && col + dx < width; ++dx) {
          const std::uint8_t* px = bgra + (static_cast<std::size_t>(row + dy) * width + col + dx) * 4;
          b += px[0];
          g += px[1];
          r += px[2];
          ++n;
        }
      }
      b /= n;
      g /= n;
      r /= n;
      const int at = (row / 2) * chroma_width + col / 2;
      u_plane[at] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      v_plane[at] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

void BM_NaiveBGRAToI420(benchmark::State& state) {
  const CapturedFrame frame = test_frame();
  std::vector<std::uint8_t> y(kWidth * kHeight), u((kWidth / 2) * (kHeight / 2)), v(u.size());
  for (auto _ : state) {
    naive_bgra_to_i420(frame.data.data(), kWidth, kHeight, y.data(), u.data(), v.data());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_NaiveBGRAToI420)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// (6) Not a target: the copy out of the shared segment that frames needed before they
// were the segment (still made when scaling or for padded rows), 8 MB at memory speed.
void BM_CopyRowsIntoFrame(benchmark::State& state) {
  const CapturedFrame frame = test_frame();
  std::vector<std::uint8_t> out(frame.data.size());
  for (auto _ : state) {
    zelbra::platform::x11::copy_opaque_rows(frame.data.data(), frame.data.size(), kWidth * 4, kWidth, kHeight,
                                            out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CopyRowsIntoFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// (5) A room that notes, for every frame handed to it, how long ago the capture thread
// queued it (the frame's arrival stamp).
class DelayRoom final : public zelbra::media::Room {
 public:
  asio::awaitable<zelbra::Result<zelbra::media::RoomInfo>> connect(std::string, std::string) override {
    co_return zelbra::media::RoomInfo{};
  }
  asio::awaitable<std::optional<zelbra::media::RoomEvent>> next_event() override { co_return std::nullopt; }
  zelbra::media::ConnectionState state() const override { return zelbra::media::ConnectionState::Connected; }
  asio::awaitable<zelbra::Result<std::string>> publish_screen_track(zelbra::media::ScreenTrackOptions) override {
    co_return std::string("TR_bench");
  }
  asio::awaitable<zelbra::Result<void>> unpublish(std::string) override { co_return zelbra::Result<void>{}; }
  std::vector<zelbra::media::Publication> publications() const override { return {}; }
  asio::awaitable<zelbra::Result<void>> publish_data(std::string, zelbra::media::DataDelivery,
                                                       std::vector<std::string>) override {
    co_return zelbra::Result<void>{};
  }
  asio::awaitable<void> close() override { co_return; }

  zelbra::Result<void> push_frame(std::string_view, const zelbra::media::I420Frame& frame) override {
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::lock_guard lock(mutex_);
    delays_us_.push_back(now_us - frame.timestamp_us);
    arrived_.notify_one();
    return {};
  }

  // The next delay, in seconds; waits for it.
  double next_delay() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return !delays_us_.empty(); });
    const auto delay = delays_us_.front();
    delays_us_.pop_front();
    return static_cast<double>(delay) / 1e6;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::int64_t> delays_us_;
};

// A small square in the corner that changes colour 60 times a second, for as long as
// this lives: the capture reads the screen only when it changes.
class Repainter {
 public:
  Repainter() : thread_([this] { run(); }) {}
  ~Repainter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    auto connection = zelbra::platform::x11::Connection::open();
    if (!connection) return;
    Display* display = (*connection)->display();
    GC gc = XCreateGC(display, (*connection)->root(), 0, nullptr);
    for (unsigned long turn = 0; !stop_; ++turn) {
      XSetForeground(display, gc, turn % 2 ? 0xffffff : 0x000000);
      XFillRectangle(display, (*connection)->root(), gc, 0, 0, 64, 64);
      XSync(display, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    XFreeGC(display, gc);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The real capture at 60 frames per second feeding the real pump at 60, on a screen
// that changes as often: each iteration is one frame, timed from its arrival in the
// queue to `push_frame`.
void BM_PumpDelayQueuedToRoom(benchmark::State& state) {
  if (!need_display(state)) return;
  auto created = zelbra::platform::x11::X11ScreenCapturer::create();
  if (!created) {
    state.SkipWithError("no capturer");
    return;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  zelbra::BlockingPool media_thread(1);
  zelbra::media::CapturerSlot slot;
  slot.capturer = std::move(*created);
  auto room = std::make_shared<DelayRoom>();
  zelbra::media::ScreenSizeCell size;

  Repainter repainter;
  auto started = asio::co_spawn(io, slot.capturer->start(std::nullopt, 60), asio::use_future).get();
  if (!started) {
    state.SkipWithError("capture did not start");
  } else {
    asio::cancellation_signal cancel;
    auto pump = asio::co_spawn(
        io,
        zelbra::media::run_frame_pump(
            slot, {.room = room, .publication_id = "TR_bench", .fps = 60, .screen_size = &size}, media_thread),
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    room->next_delay();  // the first frame may have waited in the queue since the start
    for (auto _ : state) state.SetIterationTime(room->next_delay());
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    pump.get();
  }
  asio::co_spawn(io, slot.capturer->stop(), asio::use_future).get();
  work.reset();
  io_thread.join();
}
BENCHMARK(BM_PumpDelayQueuedToRoom)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
