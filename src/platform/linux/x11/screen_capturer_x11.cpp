#include "platform/linux/x11/screen_capturer_x11.hpp"

// Boost before Xlib: Xlib's macros (Bool, Status, None) break Boost headers.
#include <fmt/format.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "logging/log.hpp"
#include "platform/linux/x11/display_x11.hpp"
#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_media.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace zelbra::platform::x11 {

namespace asio = boost::asio;
using media::CapturedFrame;
using media::FrameSize;

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::capture::x11";
// Larger targets are a caller's mistake, not a screen: 8K is the most any encoder takes.
constexpr std::uint32_t kMaxTargetSide = 8192;

std::uint64_t pack(FrameSize size) { return (std::uint64_t{size.width} << 32) | size.height; }
FrameSize unpack(std::uint64_t packed) {
  return {static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

std::int64_t wall_clock_us() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

// The screen formats the copy understands: 24-bit TrueColor in 32-bit pixels with blue
// in the low byte, which in memory is B, G, R, padding: libyuv's "ARGB".
Result<void> check_format(Display* display, const XImage* image) {
  const int screen = DefaultScreen(display);
  const Visual* visual = DefaultVisual(display, screen);
  const int depth = DefaultDepth(display, screen);
  const int bpp = image ? image->bits_per_pixel : 0;
  const bool ok = visual->c_class == TrueColor && (depth == 24 || depth == 32) && bpp == 32 &&
                  visual->red_mask == 0xff0000 && visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff &&
                  image && image->byte_order == LSBFirst;
  if (ok) return {};
  return fail(ErrorKind::Unavailable,
              fmt::format("X11 capture needs a 24-bit TrueColor screen at 32 bits per pixel (this one: depth {}, "
                          "{} bits per pixel)",
                          depth, bpp));
}

}  // namespace

class FrameGrabber::Impl {
 public:
  static Result<std::unique_ptr<Impl>> open(std::optional<FrameSize> target) {
    auto connection = Connection::open();
    if (!connection) return connection.failure();
    std::unique_ptr<Impl> grabber(new Impl(std::move(*connection)));
    grabber->area_ = monitor_area(grabber->display());
    grabber->out_ = target.value_or(grabber->area_.size);
    if (grabber->area_.size.width == 0 || grabber->area_.size.height == 0) {
      return fail(ErrorKind::Unavailable, "X11 capture: the display has no area");
    }
    // The format is checked on one real pixel, whichever way the frames come.
    XImage* probe = XGetImage(grabber->display(), grabber->connection_->root(), grabber->area_.x, grabber->area_.y, 1,
                              1, AllPlanes, ZPixmap);
    auto format = check_format(grabber->display(), probe);
    if (probe) XDestroyImage(probe);
    if (!format) return format.failure();
    if (auto shm = grabber->attach_shared_memory(); !shm) grabber->fall_back(shm.error());
    return grabber;
  }

  ~Impl() { release_shared_memory(); }

  FrameSize size() const { return out_; }
  bool shared_memory() const { return shm_image_ != nullptr; }

  // Fills `out` (resized to the frame) with one frame. Errors lose this frame only.
  Result<void> grab(std::vector<std::uint8_t>& out) {
    out.resize(std::size_t{out_.width} * out_.height * 4);
    if (shm_image_) {
      ErrorTrap trap(display());
      // XShmGetImage waits for the server's reply, so a failure is already trapped.
      if (XShmGetImage(display(), connection_->root(), shm_image_, area_.x, area_.y, AllPlanes)) {
        return copy_out(shm_image_, out);
      }
      const int code = trap.first_error_code().value_or(0);
      auto text = trap.sync_and_take().value_or("no reply");
      // BadMatch and BadValue: the area no longer fits the screen (a resize; the next
      // start reads the new size). Anything else means the segment is unusable.
      if (code == BadMatch || code == BadValue || code == BadDrawable) {
        return fail(fmt::format("XShmGetImage failed: {}", text));
      }
      fall_back(fmt::format("XShmGetImage failed: {}", text));
    }
    ErrorTrap trap(display());
    XImage* image =
        XGetImage(display(), connection_->root(), area_.x, area_.y, area_.size.width, area_.size.height, AllPlanes,
                  ZPixmap);
    if (!image) return fail(fmt::format("XGetImage failed: {}", trap.sync_and_take().value_or("no image")));
    auto copied = check_format(display(), image);
    if (copied) copied = copy_out(image, out);
    XDestroyImage(image);
    return copied;
  }

 private:
  explicit Impl(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  Display* display() const { return connection_->display(); }

  Result<void> copy_out(const XImage* image, std::vector<std::uint8_t>& out) const {
    const auto* src = reinterpret_cast<const std::uint8_t*>(image->data);
    const std::size_t stride = static_cast<std::size_t>(image->bytes_per_line);
    const std::size_t size = stride * static_cast<std::size_t>(image->height);
    if (out_ == area_.size) {
      if (!copy_opaque_rows(src, size, stride, out_.width, out_.height, out.data())) {
        return fail(fmt::format("X11 capture: image rows do not fit ({} bytes per line)", stride));
      }
      return {};
    }
    if (stride < std::size_t{area_.size.width} * 4 || static_cast<std::uint32_t>(image->height) < area_.size.height) {
      return fail(fmt::format("X11 capture: image rows do not fit ({} bytes per line)", stride));
    }
    libyuv::ARGBScale(src, static_cast<int>(stride), static_cast<int>(area_.size.width),
                      static_cast<int>(area_.size.height), out.data(), static_cast<int>(out_.width * 4),
                      static_cast<int>(out_.width), static_cast<int>(out_.height), libyuv::kFilterBox);
    // Scaling carries the padding byte along; make the pixels opaque in place.
    copy_opaque_rows(out.data(), out.size(), std::size_t{out_.width} * 4, out_.width, out_.height, out.data());
    return {};
  }

  Result<void> attach_shared_memory() {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(display(), &major, &minor, &pixmaps)) return fail("no MIT-SHM extension");
    const int screen = DefaultScreen(display());
    XImage* image = XShmCreateImage(display(), DefaultVisual(display(), screen), DefaultDepth(display(), screen),
                                    ZPixmap, nullptr, &segment_, area_.size.width, area_.size.height);
    if (!image) return fail("XShmCreateImage failed");
    segment_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                            IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
      XDestroyImage(image);
      return fail(fmt::format("shmget failed: {}", std::strerror(errno)));
    }
    void* address = shmat(segment_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return fail(fmt::format("shmat failed: {}", std::strerror(errno)));
    }
    segment_.shmaddr = image->data = static_cast<char*>(address);
    segment_.readOnly = False;
    ErrorTrap trap(display());
    XShmAttach(display(), &segment_);
    auto error = trap.sync_and_take();
    // Marked for removal at once: the segment goes away with its last user, even if
    // this process dies without detaching.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (error) {
      shmdt(address);
      image->data = nullptr;
      XDestroyImage(image);
      return fail(fmt::format("XShmAttach failed: {}", *error));
    }
    shm_image_ = image;
    return {};
  }

  void release_shared_memory() {
    if (!shm_image_) return;
    ErrorTrap trap(display());
    XShmDetach(display(), &segment_);
    trap.sync_and_take();
    shmdt(segment_.shmaddr);
    shm_image_->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }

  void fall_back(const std::string& reason) {
    release_shared_memory();
    if (!warned_) {
      log::warn(kTarget, "XShm unavailable — capturing with XGetImage", {log::field("error", reason)});
      warned_ = true;
    }
  }

  std::unique_ptr<Connection> connection_;
  MonitorArea area_;
  FrameSize out_;
  XShmSegmentInfo segment_{};
  XImage* shm_image_ = nullptr;
  bool warned_ = false;
};

FrameGrabber::FrameGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameGrabber::~FrameGrabber() = default;

Result<std::unique_ptr<FrameGrabber>> FrameGrabber::open(std::optional<FrameSize> target) {
  auto impl = Impl::open(target);
  if (!impl) return impl.failure();
  return std::unique_ptr<FrameGrabber>(new FrameGrabber(std::move(*impl)));
}
FrameSize FrameGrabber::size() const { return impl_->size(); }
bool FrameGrabber::shared_memory() const { return impl_->shared_memory(); }
Result<void> FrameGrabber::grab(std::vector<std::uint8_t>& out) { return impl_->grab(out); }

namespace {

// The frame pump's side waits on a timer that never expires by itself; the capture
// thread cancels it through the awaiting executor, which runs one handler at a time
// (the io thread), so the cancel cannot overtake the wait it is meant to end.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : executor(executor), timer(executor, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
};

}  // namespace

struct X11ScreenCapturer::Queue {
  std::mutex mutex;
  std::condition_variable wake_thread;  // stop requests reach the sleeping capture thread
  bool stopping = false;
  // Set once by the capture thread: the size it captures at, or why it could not start.
  std::optional<Result<FrameSize>> started;
  bool shared_memory = true;
  bool ended = false;  // the capture thread has left its loop
  std::deque<CapturedFrame> frames;
  // Buffers of frames nobody took, reused so a steady capture allocates nothing.
  std::vector<std::vector<std::uint8_t>> spare;
  std::uint64_t dropped = 0;
  // Weak: a wait whose coroutine was destroyed with its io_context must not be woken.
  std::weak_ptr<Waiter> waiter;

  // Call with the mutex held.
  void wake_reader() {
    auto current = waiter.lock();
    waiter.reset();
    if (current) asio::post(current->executor, [current] { current->timer.cancel(); });
  }
  void recycle(std::vector<std::uint8_t> buffer) {
    if (spare.size() < media::kCaptureQueueFrames) spare.push_back(std::move(buffer));
  }
};

namespace {

using Queue = X11ScreenCapturer::Queue;

void capture_main(std::shared_ptr<Queue> queue, std::optional<FrameSize> target, std::uint32_t fps) {
  auto grabber = FrameGrabber::open(target);
  {
    std::lock_guard lock(queue->mutex);
    if (grabber) {
      queue->started.emplace((*grabber)->size());
      queue->shared_memory = (*grabber)->shared_memory();
    } else {
      queue->started.emplace(grabber.failure());
      queue->ended = true;
    }
    queue->wake_reader();
  }
  if (!grabber) return;

  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / fps;
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::uint8_t> buffer;
    {
      std::unique_lock lock(queue->mutex);
      if (queue->wake_thread.wait_until(lock, next_tick, [&] { return queue->stopping; })) break;
      if (!queue->spare.empty()) {
        buffer = std::move(queue->spare.back());
        queue->spare.pop_back();
      }
    }
    // Ticks missed while a capture ran long are skipped, not caught up in a burst.
    next_tick = std::max(next_tick + period, std::chrono::steady_clock::now());

    auto grabbed = (*grabber)->grab(buffer);
    if (!grabbed) {
      log::trace(kTarget, "frame lost", {log::field("error", grabbed.error())});
      std::lock_guard lock(queue->mutex);
      queue->shared_memory = (*grabber)->shared_memory();
      queue->recycle(std::move(buffer));
      continue;
    }
    const FrameSize size = (*grabber)->size();
    CapturedFrame frame{.data = std::move(buffer), .width = size.width, .height = size.height,
                        .timestamp_us = wall_clock_us()};
    std::lock_guard lock(queue->mutex);
    queue->shared_memory = (*grabber)->shared_memory();
    if (queue->frames.size() >= media::kCaptureQueueFrames) {
      ++queue->dropped;
      queue->recycle(std::move(frame.data));
      log::trace(kTarget, "frame dropped — queue full");
      continue;
    }
    queue->frames.push_back(std::move(frame));
    queue->wake_reader();
  }
  // The grabber (its segment and its connection) goes away on this thread.
  grabber->reset();
  std::lock_guard lock(queue->mutex);
  queue->ended = true;
  queue->wake_reader();
}

// Waits on the io thread until `ready` holds (checked under the queue's mutex).
// Returns false when the waiting coroutine was cancelled.
template <class Ready>
asio::awaitable<bool> wait_until(Queue& queue, Ready ready) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(queue.mutex);
      if (ready()) co_return true;
      waiter = std::make_shared<Waiter>(executor);
      queue.waiter = waiter;
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(queue.mutex);
      if (queue.waiter.lock() == waiter) queue.waiter.reset();
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

}  // namespace

bool copy_opaque_rows(const std::uint8_t* src, std::size_t src_size, std::size_t stride, std::uint32_t width,
                      std::uint32_t height, std::uint8_t* dst) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (height == 0 || width == 0) return true;
  if (stride < row_bytes || (height - 1) * stride + row_bytes > src_size) return false;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* in = src + row * stride;
    std::uint8_t* out = dst + row * row_bytes;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: as fast as a plain copy, which this otherwise is.
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (; i + 16 <= row_bytes; i += 16) {
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(pixels, opaque));
    }
#endif
    for (; i < row_bytes; i += 4) {
      out[i] = in[i];
      out[i + 1] = in[i + 1];
      out[i + 2] = in[i + 2];
      out[i + 3] = 0xff;
    }
  }
  return true;
}

Result<std::unique_ptr<X11ScreenCapturer>> X11ScreenCapturer::create() {
  auto connection = Connection::open();
  if (!connection) return connection.failure();
  Display* display = (*connection)->display();
  // The format is checked here too, so a screen we cannot read fails at start-up with a
  // clear text rather than at the first share.
  XImage* probe = XGetImage(display, (*connection)->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
  auto format = check_format(display, probe);
  if (probe) XDestroyImage(probe);
  if (!format) return format.failure();
  return std::unique_ptr<X11ScreenCapturer>(new X11ScreenCapturer(monitor_area(display).size));
}

X11ScreenCapturer::X11ScreenCapturer(FrameSize initial) : dims_(pack(initial)) {}

X11ScreenCapturer::~X11ScreenCapturer() { stop_thread(); }

asio::awaitable<Result<void>> X11ScreenCapturer::start(std::optional<FrameSize> target, std::uint32_t fps) {
  if (started_) co_return Result<void>{};
  if (target && (target->width == 0 || target->height == 0 || target->width > kMaxTargetSide ||
                 target->height > kMaxTargetSide)) {
    co_return fail(ErrorKind::Malformed, fmt::format("invalid capture size {}x{}", target->width, target->height));
  }
  const std::uint32_t rate = media::clamp_capture_fps(fps);
  auto queue = std::make_shared<Queue>();
  queue_ = queue;
  thread_ = std::thread(capture_main, queue, target, rate);

  const bool answered = co_await wait_until(*queue, [&] { return queue->started.has_value(); });
  if (!answered) {
    stop_thread();
    co_return fail(ErrorKind::Cancelled, "X11 capture start cancelled");
  }
  Result<FrameSize> outcome = [&] {
    std::lock_guard lock(queue->mutex);
    return *queue->started;
  }();
  if (!outcome) {
    stop_thread();
    co_return outcome.failure();
  }
  dims_.store(pack(*outcome));
  fps_.store(rate);
  started_ = true;
  log::info(kTarget, "X11 capture started",
            {log::field("width", outcome->width), log::field("height", outcome->height), log::field("fps", rate)});
  co_return Result<void>{};
}

asio::awaitable<Result<CapturedFrame>> X11ScreenCapturer::next_frame() {
  if (!started_) co_return fail(std::string(media::kCapturerNotStarted));
  auto queue = queue_;
  const bool ready = co_await wait_until(*queue, [&] { return !queue->frames.empty() || queue->ended; });
  if (!ready) co_return fail(ErrorKind::Cancelled, "next_frame cancelled");
  std::lock_guard lock(queue->mutex);
  if (queue->frames.empty()) co_return fail("frame channel closed");
  CapturedFrame newest = std::move(queue->frames.back());
  queue->frames.pop_back();
  while (!queue->frames.empty()) {
    queue->recycle(std::move(queue->frames.front().data));
    queue->frames.pop_front();
  }
  co_return newest;
}

asio::awaitable<void> X11ScreenCapturer::stop() {
  stop_thread();
  log::info(kTarget, "X11 capture stopped");
  co_return;
}

void X11ScreenCapturer::stop_thread() {
  if (queue_) {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    queue_->wake_thread.notify_all();
  }
  // At most one capture in flight: a few milliseconds.
  if (thread_.joinable()) thread_.join();
  queue_.reset();
  started_ = false;
}

FrameSize X11ScreenCapturer::dims() const { return unpack(dims_.load()); }

std::uint64_t X11ScreenCapturer::frames_dropped() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mutex);
  return queue_->dropped;
}

bool X11ScreenCapturer::uses_shared_memory() const {
  if (!queue_) return false;
  std::lock_guard lock(queue_->mutex);
  return queue_->shared_memory;
}

Result<std::unique_ptr<media::ScreenCapturer>> create_screen_capturer() {
  auto capturer = X11ScreenCapturer::create();
  if (!capturer) return capturer.failure();
  return std::unique_ptr<media::ScreenCapturer>(std::move(*capturer));
}

}  // namespace zelbra::platform::x11
