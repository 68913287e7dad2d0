#include "platform/linux/x11/screen_capturer_x11.hpp"

// Boost before Xlib: Xlib's macros (Bool, Status, None) break Boost headers.
#include <fmt/format.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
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
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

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

using media::wall_clock_us;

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

namespace {

// One buffer a grabber lends out with its frames: a shared-memory segment the server
// writes into (`image` set), or heap memory for frames that are copies.
struct Slot {
  XShmSegmentInfo segment{};
  XImage* image = nullptr;
  std::vector<std::uint8_t> heap;
};

// Needs no connection: the server's side of a segment is detached by the grabber.
void destroy_slot(Slot* slot) {
  if (slot->image) {
    shmdt(slot->segment.shmaddr);
    slot->image->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(slot->image);
  }
  delete slot;
}

// The grabber's idle buffers, shared with every frame it lent out: the last copy of a
// frame hands its buffer back from whichever thread drops it. Outlives the grabber, so
// a frame still held when the capture stops frees its buffer instead of returning it.
struct SlotPool {
  std::mutex mutex;
  bool segments_open = true;  // false once the grabber detached its segments
  bool heap_open = true;      // false once the grabber is gone
  std::vector<Slot*> free_segments;
  std::vector<Slot*> free_heap;
};

struct ReturnSlot {
  std::shared_ptr<SlotPool> pool;
  void operator()(Slot* slot) const {
    {
      std::lock_guard lock(pool->mutex);
      if (slot->image && pool->segments_open) {
        pool->free_segments.push_back(slot);
        return;
      }
      if (!slot->image && pool->heap_open) {
        pool->free_heap.push_back(slot);
        return;
      }
    }
    destroy_slot(slot);
  }
};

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
    grabber->watch_damage();
    grabber->shared_ = true;
    if (auto first = grabber->new_segment(); !first) {
      grabber->fall_back(first.error());
    } else {
      std::lock_guard lock(grabber->pool_->mutex);
      grabber->pool_->free_segments.push_back(*first);
    }
    return grabber;
  }

  ~Impl() {
    if (damage_ != 0) XDamageDestroy(display(), damage_);
    release_shared_memory();
    std::vector<Slot*> idle;
    {
      std::lock_guard lock(pool_->mutex);
      pool_->heap_open = false;
      idle.swap(pool_->free_heap);
    }
    for (Slot* slot : idle) destroy_slot(slot);
  }

  FrameSize size() const { return out_; }
  bool shared_memory() const { return shared_; }
  bool screen_changed() const { return !(monitor_area(display()) == area_); }

  int damage_fd() const { return damage_ != 0 ? ConnectionNumber(display()) : -1; }

  // Reads what the server has sent without waiting; true when it reported a change.
  bool damage_reported() {
    bool reported = false;
    while (XPending(display()) > 0) {
      XEvent event;
      XNextEvent(display(), &event);
      if (event.type == damage_event_base_ + XDamageNotify) reported = true;
    }
    return reported;
  }

  // Clears what changed since the last call, so the next change is reported anew; true
  // when some of it lies in the captured area (a change on another monitor is not ours).
  bool take_damage() {
    if (damage_ == 0) return true;
    XserverRegion parts = XFixesCreateRegion(display(), nullptr, 0);
    XDamageSubtract(display(), damage_, None, parts);
    int count = 0;
    XRectangle* rectangles = XFixesFetchRegion(display(), parts, &count);
    XFixesDestroyRegion(display(), parts);
    bool ours = false;
    for (int i = 0; i < count && !ours; ++i) {
      const XRectangle& r = rectangles[i];
      ours = r.x < area_.x + static_cast<std::int64_t>(area_.size.width) && area_.x < r.x + r.width &&
             r.y < area_.y + static_cast<std::int64_t>(area_.size.height) && area_.y < r.y + r.height;
    }
    if (rectangles) XFree(rectangles);
    return ours;
  }

  // One frame. Errors lose this frame only.
  Result<CapturedFrame> grab() {
    if (shared_) {
      auto taken = take_segment();
      if (!taken) {
        fall_back(taken.error());
      } else if (!*taken) {
        return fail(std::string(kNoFreeBuffer));
      } else {
        // Back to the pool on every way out unless a frame takes it along.
        std::shared_ptr<Slot> slot(*taken, ReturnSlot{pool_});
        XImage* image = slot->image;
        ErrorTrap trap(display());
        // XShmGetImage waits for the server's reply, so a failure is already trapped.
        if (XShmGetImage(display(), connection_->root(), image, area_.x, area_.y, AllPlanes)) {
          const std::size_t row_bytes = std::size_t{out_.width} * 4;
          // The segment is the frame when nothing needs scaling and rows are not padded.
          if (out_ == area_.size && static_cast<std::size_t>(image->bytes_per_line) == row_bytes &&
              static_cast<std::uint32_t>(image->height) == out_.height) {
            const auto* pixels = reinterpret_cast<const std::uint8_t*>(image->data);
            return CapturedFrame{.data = {pixels, row_bytes * out_.height}, .owner = std::move(slot),
                                 .width = out_.width, .height = out_.height};
          }
          return copy_out(image);
        }
        const int code = trap.first_error_code().value_or(0);
        auto text = trap.sync_and_take().value_or("no reply");
        // BadMatch and BadValue: the area no longer fits the screen (a resize; the next
        // start reads the new size). Anything else means the segment is unusable.
        if (code == BadMatch || code == BadValue || code == BadDrawable) {
          return fail(fmt::format("XShmGetImage failed: {}", text));
        }
        slot.reset();
        fall_back(fmt::format("XShmGetImage failed: {}", text));
      }
    }
    ErrorTrap trap(display());
    XImage* image =
        XGetImage(display(), connection_->root(), area_.x, area_.y, area_.size.width, area_.size.height, AllPlanes,
                  ZPixmap);
    if (!image) return fail(fmt::format("XGetImage failed: {}", trap.sync_and_take().value_or("no image")));
    auto format = check_format(display(), image);
    Result<CapturedFrame> copied = format ? copy_out(image) : Result<CapturedFrame>(format.failure());
    XDestroyImage(image);
    return copied;
  }

 private:
  explicit Impl(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)), pool_(std::make_shared<SlotPool>()) {}
  Display* display() const { return connection_->display(); }

  // An idle segment, a new one while fewer than `kCaptureBuffers` exist, else null.
  // Fails only when not even the first segment can be made.
  Result<Slot*> take_segment() {
    {
      std::lock_guard lock(pool_->mutex);
      if (!pool_->free_segments.empty()) {
        Slot* slot = pool_->free_segments.back();
        pool_->free_segments.pop_back();
        return slot;
      }
    }
    if (segments_.size() >= kCaptureBuffers) return static_cast<Slot*>(nullptr);
    auto made = new_segment();
    // With segments that work, a limit on more only costs this tick, not shared memory.
    if (!made && !segments_.empty()) return static_cast<Slot*>(nullptr);
    return made;
  }

  Slot* take_heap() {
    {
      std::lock_guard lock(pool_->mutex);
      if (!pool_->free_heap.empty()) {
        Slot* slot = pool_->free_heap.back();
        pool_->free_heap.pop_back();
        return slot;
      }
    }
    if (heap_slots_ >= kCaptureBuffers) return nullptr;
    ++heap_slots_;
    return new Slot;
  }

  // A copy of `image` into a heap buffer: rows made tight and opaque, scaled to the
  // target when there is one.
  Result<CapturedFrame> copy_out(const XImage* image) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(image->data);
    const std::size_t stride = static_cast<std::size_t>(image->bytes_per_line);
    const std::size_t size = stride * static_cast<std::size_t>(image->height);
    if (stride < std::size_t{area_.size.width} * 4 || static_cast<std::uint32_t>(image->height) < area_.size.height) {
      return fail(fmt::format("X11 capture: image rows do not fit ({} bytes per line)", stride));
    }
    Slot* taken = take_heap();
    if (!taken) return fail(std::string(kNoFreeBuffer));
    std::shared_ptr<Slot> slot(taken, ReturnSlot{pool_});
    std::vector<std::uint8_t>& out = slot->heap;
    out.resize(std::size_t{out_.width} * out_.height * 4);
    if (out_ == area_.size) {
      copy_opaque_rows(src, size, stride, out_.width, out_.height, out.data());
    } else {
      libyuv::ARGBScale(src, static_cast<int>(stride), static_cast<int>(area_.size.width),
                        static_cast<int>(area_.size.height), out.data(), static_cast<int>(out_.width * 4),
                        static_cast<int>(out_.width), static_cast<int>(out_.height), libyuv::kFilterBox);
    }
    const std::span<const std::uint8_t> pixels(out);
    return CapturedFrame{.data = pixels, .owner = std::move(slot), .width = out_.width, .height = out_.height};
  }

  // A segment of the monitor's size, attached to the server and counted in `segments_`.
  Result<Slot*> new_segment() {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(display(), &major, &minor, &pixmaps)) return fail("no MIT-SHM extension");
    auto slot = std::make_unique<Slot>();
    const int screen = DefaultScreen(display());
    XImage* image = XShmCreateImage(display(), DefaultVisual(display(), screen), DefaultDepth(display(), screen),
                                    ZPixmap, nullptr, &slot->segment, area_.size.width, area_.size.height);
    if (!image) return fail("XShmCreateImage failed");
    slot->segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                                 IPC_CREAT | 0600);
    if (slot->segment.shmid < 0) {
      XDestroyImage(image);
      return fail(fmt::format("shmget failed: {}", std::strerror(errno)));
    }
    void* address = shmat(slot->segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(slot->segment.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return fail(fmt::format("shmat failed: {}", std::strerror(errno)));
    }
    slot->segment.shmaddr = image->data = static_cast<char*>(address);
    slot->segment.readOnly = False;
    ErrorTrap trap(display());
    XShmAttach(display(), &slot->segment);
    auto error = trap.sync_and_take();
    // Marked for removal at once: the segment goes away with its last user, even if
    // this process dies without detaching.
    shmctl(slot->segment.shmid, IPC_RMID, nullptr);
    if (error) {
      shmdt(address);
      image->data = nullptr;
      XDestroyImage(image);
      return fail(fmt::format("XShmAttach failed: {}", *error));
    }
    slot->image = image;
    segments_.push_back(slot.get());
    return slot.release();
  }

  // Detaches every segment from the server and frees the idle ones; segments still
  // held by frames are freed when their last copy is dropped.
  void release_shared_memory() {
    if (!shared_) return;
    shared_ = false;
    std::vector<XShmSegmentInfo> attached;
    std::vector<Slot*> idle;
    {
      std::lock_guard lock(pool_->mutex);
      pool_->segments_open = false;
      for (const Slot* slot : segments_) attached.push_back(slot->segment);
      idle.swap(pool_->free_segments);
    }
    segments_.clear();
    ErrorTrap trap(display());
    for (XShmSegmentInfo& segment : attached) XShmDetach(display(), &segment);
    trap.sync_and_take();
    for (Slot* slot : idle) destroy_slot(slot);
  }

  // Asks the server to say when the screen changes (one event until the change is
  // taken), so a still screen costs no captures. Without the extensions every tick
  // captures, as before it.
  void watch_damage() {
    int error_base = 0, major = 1, minor = 1;
    int fixes_event_base = 0, fixes_error_base = 0, fixes_major = 2, fixes_minor = 0;
    if (!XDamageQueryExtension(display(), &damage_event_base_, &error_base) ||
        !XDamageQueryVersion(display(), &major, &minor) ||
        !XFixesQueryExtension(display(), &fixes_event_base, &fixes_error_base) ||
        !XFixesQueryVersion(display(), &fixes_major, &fixes_minor) || fixes_major < 2) {
      log::info(kTarget, "the X server reports no screen changes — capturing at every tick");
      return;
    }
    ErrorTrap trap(display());
    const Damage damage = XDamageCreate(display(), connection_->root(), XDamageReportNonEmpty);
    if (auto error = trap.sync_and_take()) {
      log::info(kTarget, "watching screen changes failed — capturing at every tick", {log::field("error", *error)});
      return;
    }
    damage_ = damage;
  }

  void fall_back(const std::string& reason) {
    release_shared_memory();
    if (!warned_) {
      log::warn(kTarget, "XShm unavailable — capturing with XGetImage", {log::field("error", reason)});
      warned_ = true;
    }
  }

  std::unique_ptr<Connection> connection_;
  std::shared_ptr<SlotPool> pool_;
  MonitorArea area_;
  FrameSize out_;
  bool shared_ = false;
  // Every segment made and not yet detached (idle or lent out); the capture thread's only.
  std::vector<Slot*> segments_;
  std::size_t heap_slots_ = 0;
  bool warned_ = false;
  Damage damage_ = 0;
  int damage_event_base_ = 0;
};

FrameGrabber::FrameGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameGrabber::~FrameGrabber() = default;

Result<std::unique_ptr<FrameGrabber>> FrameGrabber::open(std::optional<FrameSize> target) {
  auto impl = Impl::open(target);
  if (!impl) return impl.failure();
  return std::unique_ptr<FrameGrabber>(new FrameGrabber(std::move(*impl)));
}
FrameSize FrameGrabber::size() const { return impl_->size(); }
bool FrameGrabber::screen_changed() const { return impl_->screen_changed(); }
bool FrameGrabber::shared_memory() const { return impl_->shared_memory(); }
Result<CapturedFrame> FrameGrabber::grab() { return impl_->grab(); }
int FrameGrabber::damage_fd() const { return impl_->damage_fd(); }
bool FrameGrabber::damage_reported() { return impl_->damage_reported(); }
bool FrameGrabber::take_damage() { return impl_->take_damage(); }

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
  Queue() : wake_thread(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Queue() {
    if (wake_thread >= 0) close(wake_thread);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::mutex mutex;
  // Stop requests reach the capture thread through this, wherever it sleeps.
  const int wake_thread;
  bool stopping = false;
  // Set once by the capture thread: the size it captures at, or why it could not start.
  std::optional<Result<FrameSize>> started;
  bool shared_memory = true;
  bool ended = false;  // the capture thread has left its loop
  // Their buffers go back to the grabber's pool when dropped, so a steady capture
  // allocates nothing.
  std::deque<CapturedFrame> frames;
  std::uint64_t dropped = 0;
  // Weak: a wait whose coroutine was destroyed with its io_context must not be woken.
  std::weak_ptr<Waiter> waiter;

  // Call with the mutex held.
  void wake_reader() {
    auto current = waiter.lock();
    waiter.reset();
    if (current) asio::post(current->executor, [current] { current->timer.cancel(); });
  }
};

namespace {

using Queue = X11ScreenCapturer::Queue;

// How often the capture thread asks whether the monitor changed: a few round trips to
// the server, and a changed screen shows within this.
constexpr auto kScreenCheckPeriod = std::chrono::milliseconds(500);
// A still screen is captured again this often: the media server takes a screen track
// that sends nothing for about two seconds for a stopped one.
constexpr auto kStillScreenPeriod = std::chrono::seconds(1);

bool stop_requested(Queue& queue) {
  std::lock_guard lock(queue.mutex);
  return queue.stopping;
}

// Sleeps until `until`, a stop request, or (with `display_fd`) news from the X server.
void sleep_until(const Queue& queue, int display_fd, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
  pollfd watched[2] = {{queue.wake_thread, POLLIN, 0}, {display_fd, POLLIN, 0}};
  (void)poll(watched, display_fd >= 0 ? 2 : 1, timeout);
}

// Captures when the screen changed, at most `fps` times a second, and once a second
// while it is still; on a server that reports no changes, at every tick.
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

  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps;
  auto last_grab = Clock::now() - kStillScreenPeriod;
  auto next_screen_check = Clock::now() + kScreenCheckPeriod;
  // The first frame (of each grabber) shows the screen as it is, changed or not.
  bool changed = true;
  bool whole_screen = true;
  for (;;) {
    if (stop_requested(*queue)) break;
    const bool watching = (*grabber)->damage_fd() >= 0;
    if (!watching || (*grabber)->damage_reported()) changed = true;

    // A resolution or monitor change: from now on the new area, at its own size (the
    // frames say so; the room manager tells the teacher). Until a grabber for it opens,
    // the old one goes on.
    if (const auto now = Clock::now(); now >= next_screen_check) {
      next_screen_check = now + kScreenCheckPeriod;
      if ((*grabber)->screen_changed()) {
        if (auto reopened = FrameGrabber::open(target)) {
          grabber = std::move(reopened);
          changed = whole_screen = true;
          const auto size = (*grabber)->size();
          log::info(kTarget, "the screen changed — capturing the new area",
                    {log::field("width", size.width), log::field("height", size.height)});
        } else {
          log::warn(kTarget, "the screen changed, and capturing it failed", {log::field("error", reopened.error())});
        }
      }
    }

    const auto now = Clock::now();
    const auto due = last_grab + (changed ? period : std::chrono::duration_cast<Clock::duration>(kStillScreenPeriod));
    if (now < due) {
      sleep_until(*queue, (*grabber)->damage_fd(), std::min(due, next_screen_check));
      continue;
    }
    if (changed) {
      // Taken before the read, so a change during it is reported again.
      const bool ours = (*grabber)->take_damage() || whole_screen;
      changed = whole_screen = false;
      // Only other monitors changed: nothing to send before the still screen's turn.
      if (!ours && now < last_grab + kStillScreenPeriod) continue;
    }
    // Ticks missed while a capture ran long are skipped, not caught up in a burst.
    last_grab = now;

    auto grabbed = (*grabber)->grab();
    if (!grabbed) {
      changed = true;  // tried again at the next tick
      std::lock_guard lock(queue->mutex);
      queue->shared_memory = (*grabber)->shared_memory();
      if (grabbed.error() == kNoFreeBuffer) {
        ++queue->dropped;
        log::trace(kTarget, "frame dropped — every buffer in use");
      } else {
        log::trace(kTarget, "frame lost", {log::field("error", grabbed.error())});
      }
      continue;
    }
    grabbed->timestamp_us = wall_clock_us();
    std::lock_guard lock(queue->mutex);
    queue->shared_memory = (*grabber)->shared_memory();
    if (queue->frames.size() >= media::kCaptureQueueFrames) {
      ++queue->dropped;
      log::trace(kTarget, "frame dropped — queue full");
      continue;
    }
    queue->frames.push_back(std::move(*grabbed));
    queue->wake_reader();
  }
  // The grabber (its connection, its idle segments) goes away on this thread; frames
  // still held elsewhere keep their segments until dropped.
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
  queue->frames.clear();
  dims_.store(pack({newest.width, newest.height}));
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
    const std::uint64_t one = 1;
    (void)!write(queue_->wake_thread, &one, sizeof one);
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
