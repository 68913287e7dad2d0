/*
 * Shares a Wayland desktop through the portal: its picture, its pointer, and remote mouse and
 * keyboard input. Starting the capturer opens the portal session on a pool and feeds PipeWire
 * frames through a bounded queue to a reader coroutine. A shared link object joins the three
 * parts: the capturer publishes the session there, the stream's cursor callback leaves the pointer
 * there, and the input and pointer classes read from it. Input therefore works only between a
 * successful start and the stop that follows. Both the link and the queue are locked, because
 * PipeWire's thread writes to them while other threads read.
 */
#include <linux/input-event-codes.h>
#include <libyuv/scale_argb.h>
#include <xkbcommon/xkbcommon.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/linux/wayland/pipewire_stream.hpp"
#include "platform/linux/wayland/portal_session.hpp"
#include "platform/linux/wayland/wayland_media.hpp"
#include "runtime/blocking.hpp"
#include "media/typed_text.hpp"

namespace zelbra::platform::wayland {

namespace asio = boost::asio;
using media::CapturedFrame;
using media::FrameSize;
using media::PixelPoint;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::platform::wayland";
// The desktop sends a frame only when the screen changes; the room's track is kept
// alive with the last one this often.
constexpr auto kRepeatLastFrame = 1s;
// The desktop's first frame follows the start at once; without one nothing is shared
// rather than a black picture.
constexpr auto kFirstFrameBound = 5s;
// Bounds the buffer that `scaled` allocates for a frame: at 8192x8192 it is 268,435,456 bytes
// (8192 * 8192 * 4). A side of 8192 is accepted, 8193 is refused in `start`.
constexpr std::uint32_t kMaxTargetSide = 8192;

}  // namespace

// The state shared by the capturer, the pointer source and the input synthesizer. They hold it by
// shared_ptr and none of them knows the others, so they can be destroyed in any order.
class DesktopLink {
 public:
  // Hands out a shared_ptr copy, so a caller in the middle of an input call keeps the session
  // object alive even if the capturer clears the link meanwhile.
  std::shared_ptr<PortalSession> session() const {
    std::lock_guard lock(mutex_);
    return session_;
  }
  void set_session(std::shared_ptr<PortalSession> session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
    // A position belongs to one stream. It is forgotten on every change of session, and readers
    // get none until the next `set_cursor`. The image is kept.
    position_.reset();
  }

  void set_cursor(const CursorMeta& meta) {
    std::lock_guard lock(mutex_);
    // The position is overwritten even with none, because none means the pointer left the screen.
    // A missing image only means it did not change, so the stored one stays.
    position_ = meta.position;
    if (meta.image) image_ = meta.image;
  }
  std::optional<PixelPoint> position() const {
    std::lock_guard lock(mutex_);
    return position_;
  }
  std::optional<media::PointerImage> image(std::optional<std::uint64_t> known_hash) const {
    std::lock_guard lock(mutex_);
    // A caller without a hash always gets the stored image, since an empty optional equals no
    // value. With a stored hash of 9, a caller that knows 9 gets nothing and one that knows 7 gets
    // the image.
    if (!image_ || image_->hash == known_hash) return std::nullopt;
    return image_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PortalSession> session_;
  std::optional<PixelPoint> position_;
  std::optional<media::PointerImage> image_;
};

std::shared_ptr<DesktopLink> create_desktop_link() { return std::make_shared<DesktopLink>(); }

namespace {

// Frames from PipeWire's thread to the capturer's reader on the io thread.
class FrameQueue {
 public:
  void push(CapturedFrame frame) {
    std::lock_guard lock(mutex_);
    // A full queue drops its oldest frame, so a slow reader neither blocks PipeWire's thread nor
    // makes memory grow.
    if (frames_.size() >= media::kCaptureQueueFrames) frames_.pop_front();
    frames_.push_back(std::move(frame));
    wake();
  }
  void end(std::string reason) {
    std::lock_guard lock(mutex_);
    // The first reason wins; later ones do not overwrite it. Frames already queued stay readable
    // after the end.
    if (!ended_) ended_ = std::move(reason);
    wake();
  }

  // Waits at most `bound` for a frame or the end; true when one of them is there.
  asio::awaitable<bool> wait(std::chrono::steady_clock::duration bound) {
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    {
      // The check and the registration of the waiter share one lock. Otherwise a frame pushed
      // between them would find no waiter to wake, and the reader would sleep out the full bound.
      std::lock_guard lock(mutex_);
      if (!frames_.empty() || ended_) co_return true;
      waiter->timer.expires_after(bound);
      waiter_ = waiter;
    }
    (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer completes both when it expires and when `wake` cancels it, so its error code is
    // ignored and the answer comes from the queue's state. There is one `waiter_` slot, hence one
    // reader at a time.
    std::lock_guard lock(mutex_);
    waiter_.reset();
    co_return !frames_.empty() || ended_.has_value();
  }

  // The newest frame, dropping older ones; none when empty.
  std::optional<CapturedFrame> take_newest() {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    CapturedFrame newest = std::move(frames_.back());
    // Latency matters more than completeness here: with frames 1, 2 and 3 queued the caller gets
    // 3, and 1 and 2 are discarded.
    frames_.clear();
    return newest;
  }
  std::optional<std::string> ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : executor(executor), timer(executor) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
  };
  void wake() {
    // Called with `mutex_` held. A timer must not be touched from two threads at once, so the
    // cancel is posted to the reader's executor. On the io thread it cannot run before `wait` has
    // suspended on the timer, so the wake-up is not lost. The handler owns its waiter: a late
    // cancel hits that wait's own timer, not the timer of the next wait.
    if (auto waiter = waiter_) asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); });
  }

  mutable std::mutex mutex_;
  std::deque<CapturedFrame> frames_;
  std::optional<std::string> ended_;
  std::shared_ptr<Waiter> waiter_;
};

// Stretches to exactly the target size without keeping the aspect ratio, and carries over the
// timestamp. The new buffer has no row padding, hence a destination stride of width * 4.
CapturedFrame scaled(const CapturedFrame& frame, FrameSize target) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(target.width) * target.height * 4);
  libyuv::ARGBScale(frame.data.data(), static_cast<int>(frame.stride()), static_cast<int>(frame.width),
                    static_cast<int>(frame.height), pixels.data(), static_cast<int>(target.width * 4),
                    static_cast<int>(target.width), static_cast<int>(target.height), libyuv::kFilterBilinear);
  return CapturedFrame::owning(std::move(pixels), target.width, target.height, frame.timestamp_us);
}

// What the teacher reads when sharing could not start (the room manager sends it).
Failure for_the_teacher(const Failure& failure) {
  // Compared by text and before the kinds, so that a refusal in the dialog gets its own message
  // instead of the general one for `Cancelled` below.
  if (failure.text == kDialogCancelled)
    return fail(ErrorKind::Cancelled, "uczeń nie zgodził się na udostępnienie ekranu w oknie swojego pulpitu");
  if (failure.kind == ErrorKind::Cancelled) return fail(ErrorKind::Cancelled, "sterowanie zakończyło się, zanim uczeń odpowiedział w oknie pulpitu");
  if (failure.kind == ErrorKind::Unavailable)
    return fail(ErrorKind::Unavailable,
                "pulpit ucznia (Wayland) nie pozwala udostępnić ekranu: brak portalu xdg-desktop-portal "
                "z udostępnianiem ekranu i zdalnym sterowaniem (" + failure.text + ")");
  return fail(failure.kind, "udostępnianie ekranu przez portal pulpitu nie ruszyło (" + failure.text + ")");
}

// The portal session with its devices woken: the desktop creates each virtual device on
// its first event and loses that event, so a motion by nothing and a Shift tap go
// first, and the teacher's first move and key arrive.
Result<std::unique_ptr<PortalSession>> open_session(std::stop_token stop) {
  auto session = PortalSession::open(std::move(stop));
  // Only devices the student granted are woken. The results are dropped on purpose: a failed
  // wake-up does not fail the opening of the session.
  if (session && (*session)->grant().pointer) (void)(*session)->move_pointer_by(0, 0);
  if (session && (*session)->grant().keyboard) {
    (void)(*session)->key_code(KEY_LEFTSHIFT, true);
    (void)(*session)->key_code(KEY_LEFTSHIFT, false);
  }
  return session;
}

// Frames into `queue` (scaled to `target` when given), the pointer into `link`.
Result<std::unique_ptr<PipeWireStream>> open_stream(PortalSession& session, std::shared_ptr<FrameQueue> queue,
                                                    std::optional<FrameSize> target, std::shared_ptr<DesktopLink> link) {
  // The callbacks run on PipeWire's thread and capture the queue and the link by shared_ptr, never
  // the capturer, so they do not depend on its lifetime.
  PipeWireCallbacks callbacks;
  callbacks.frame = [queue, target](CapturedFrame frame) {
    // With a target of 1280x720 a 1920x1080 frame is resampled here, on PipeWire's thread, while a
    // 1280x720 frame is moved on untouched.
    if (target && (frame.width != target->width || frame.height != target->height))
      queue->push(scaled(frame, *target));
    else
      queue->push(std::move(frame));
  };
  callbacks.cursor = [link](const CursorMeta& meta) { link->set_cursor(meta); };
  callbacks.ended = [queue](std::string reason) { queue->end(std::move(reason)); };
  // Ownership of the descriptor passes from the session to the stream, so this can be done once
  // per session.
  return PipeWireStream::open(session.take_pipewire_fd(), session.grant().node_id, std::move(callbacks));
}

// One capture runs from `start` through repeated `next_frame` calls to `stop`, after which `start`
// may be called again. A `next_frame` call must have finished before `stop` runs, because `stop`
// clears the last frame that the repeat path reads.
class PortalScreenCapturer final : public media::ScreenCapturer {
 public:
  explicit PortalScreenCapturer(std::shared_ptr<DesktopLink> link) : link_(std::move(link)) {}
  ~PortalScreenCapturer() override {
    // Asks a start still waiting for the portal to give up, then tears down whatever is running.
    interrupt_start();
    end_session();
  }

  asio::awaitable<Result<void>> start(std::optional<FrameSize> target, std::uint32_t fps) override {
    // A second start while running succeeds and changes nothing; a new target takes effect only
    // after `stop`. The members that describe a running capture are set after the first frame has
    // arrived, so a failed start leaves the object unstarted and can be repeated.
    if (started_) co_return Result<void>{};
    if (target && (target->width == 0 || target->height == 0 || target->width > kMaxTargetSide ||
                   target->height > kMaxTargetSide)) {
      co_return fail(ErrorKind::Malformed, fmt::format("invalid capture size {}x{}", target->width, target->height));
    }
    std::stop_token stop;
    {
      std::lock_guard lock(stop_mutex_);
      // A stop request cannot be withdrawn, so each start gets a fresh source. An
      // `interrupt_start` made before this point does not affect the new start.
      stop_ = std::stop_source();
      stop = stop_.get_token();
    }
    // Lambdas given to co_await are named first: GCC 12 may destroy a temporary with
    // captures twice when it sits in a co_await expression.
    auto open = [stop] { return open_session(stop); };
    auto opened = co_await run_blocking(pool_, std::move(open));
    if (!opened) {
      log::warn(kTarget, "portal session not started", {log::field("error", opened.error())});
      co_return for_the_teacher(opened.failure());
    }
    // Shared from here on, because the link, the closing lambda and this object all hold the
    // session.
    std::shared_ptr<PortalSession> session = std::move(*opened);
    auto queue = std::make_shared<FrameQueue>();
    auto stream = open_stream(*session, queue, target, link_);
    if (!stream) {
      co_await close_on_pool(session);
      co_return fail(ErrorKind::Unavailable, "nie udało się odebrać obrazu ekranu z PipeWire (" + stream.error() + ")");
    }
    // A first frame, or nothing is shared: never a black picture.
    const bool arrived = co_await queue->wait(kFirstFrameBound);
    // `arrived` is also true when the stream ended without a frame, so `first` is what decides. An
    // end after 2 s is reported with its own reason; silence for the whole bound gives "no frame
    // within 5 s".
    auto first = arrived ? queue->take_newest() : std::nullopt;
    if (!first) {
      // Resets the unique_ptr inside the result, which stops PipeWire's thread before the session
      // is closed. After that no callback can change the reason read below.
      stream->reset();
      co_await close_on_pool(session);
      const auto why = queue->ended().value_or("no frame within 5 s");
      co_return fail("pulpit nie przysłał obrazu ekranu (" + why + ")");
    }
    last_ = *first;
    // The frame that proved the stream works is already out of the queue. This flag makes the
    // first `next_frame` return it at once, which matters on a still screen where no second frame
    // may follow.
    pending_first_ = true;
    dims_.store({first->width, first->height});
    stream_ = std::move(*stream);
    queue_ = queue;
    session_ = session;
    // Published last: until now input calls find no session and fail with `Unavailable`.
    link_->set_session(session);
    started_ = true;
    log::info(kTarget, "Wayland capture started",
              {log::field("width", first->width), log::field("height", first->height),
               log::field("fps", media::clamp_capture_fps(fps))});
    co_return Result<void>{};
  }

  asio::awaitable<Result<CapturedFrame>> next_frame() override {
    if (!started_) co_return fail(std::string(media::kCapturerNotStarted));
    if (std::exchange(pending_first_, false)) co_return *last_;
    auto queue = queue_;
    co_await queue->wait(kRepeatLastFrame);
    // A frame is looked for before the end is, so a picture queued just before the stream ended is
    // still delivered; the call after it reports the failure.
    if (auto frame = queue->take_newest()) {
      last_ = *frame;
      dims_.store({frame->width, frame->height});
      co_return std::move(*frame);
    }
    if (auto ended = queue->ended())
      co_return fail(ErrorKind::Unavailable, "udostępnianie ekranu zakończył pulpit ucznia (" + *ended + ")");
    // Nothing changed on the screen: the same picture again, stamped now.
    CapturedFrame again = *last_;
    again.timestamp_us = media::wall_clock_us();
    co_return again;
  }

  asio::awaitable<void> stop() override {
    if (started_) {
      // A unique_ptr capture would make the lambda below move-only; a shared_ptr keeps it
      // copyable.
      std::shared_ptr<PipeWireStream> stream = std::move(stream_);
      auto session = std::move(session_);
      // Withdrawn before the session is closed, so new input calls are turned away instead of
      // using a session that is going down.
      link_->set_session(nullptr);
      auto end = [stream = std::move(stream), session]() mutable {
        // The lambda holds the last reference, so PipeWire's thread is stopped here on the pool
        // and not on the io thread. The stream goes first, then the session it came from.
        stream.reset();
        if (session) session->close();
      };
      co_await run_blocking(pool_, std::move(end));
      queue_.reset();
      last_.reset();
      started_ = false;
      log::info(kTarget, "Wayland capture stopped");
    }
    co_return;
  }

  FrameSize dims() const override { return dims_.load(); }

  // `session` is the caller's, alive across the wait.
  asio::awaitable<void> close_on_pool(const std::shared_ptr<PortalSession>& session) {
    auto close = [session] { session->close(); };
    co_await run_blocking(pool_, std::move(close));
  }

  void interrupt_start() override {
    // The lock is needed because `start` replaces `stop_` on another thread. `request_stop` runs
    // registered stop callbacks right here with the lock held, so such a callback must not call
    // back into `start` or `interrupt_start`.
    std::lock_guard lock(stop_mutex_);
    stop_.request_stop();
  }

 private:
  // The same teardown order as in `stop`, but blocking on the calling thread, since a destructor
  // cannot co_await. It also holds for a capturer that never started, whose stream and session are
  // null.
  void end_session() {
    stream_.reset();
    if (session_) session_->close();
    link_->set_session(nullptr);
  }

  std::shared_ptr<DesktopLink> link_;
  BlockingPool pool_{1};
  std::mutex stop_mutex_;
  std::stop_source stop_;
  bool started_ = false;
  bool pending_first_ = false;
  std::unique_ptr<PipeWireStream> stream_;
  std::shared_ptr<PortalSession> session_;
  std::shared_ptr<FrameQueue> queue_;
  std::optional<CapturedFrame> last_;
  // Atomic so that `dims` can be read from any thread while `next_frame` stores a new size. This
  // requires `FrameSize` to stay trivially copyable.
  std::atomic<FrameSize> dims_{FrameSize{}};
};

// Never asks the desktop: it answers from what the cursor callback last stored in the link, so
// calls are cheap.
class PortalPointerSource final : public media::PointerSource {
 public:
  explicit PortalPointerSource(std::shared_ptr<DesktopLink> link) : link_(std::move(link)) {}
  std::optional<PixelPoint> position() override { return link_->position(); }
  std::optional<media::PointerImage> image(std::optional<std::uint64_t> known_hash) override {
    return link_->image(known_hash);
  }

 private:
  std::shared_ptr<DesktopLink> link_;
};

std::int32_t evdev_key(media::NamedKey key) {
  using media::NamedKey;
  switch (key) {
    case NamedKey::Return: return KEY_ENTER;
    case NamedKey::Tab: return KEY_TAB;
    case NamedKey::Space: return KEY_SPACE;
    case NamedKey::Backspace: return KEY_BACKSPACE;
    case NamedKey::Escape: return KEY_ESC;
    case NamedKey::Delete: return KEY_DELETE;
    case NamedKey::Home: return KEY_HOME;
    case NamedKey::End: return KEY_END;
    case NamedKey::PageUp: return KEY_PAGEUP;
    case NamedKey::PageDown: return KEY_PAGEDOWN;
    case NamedKey::ArrowLeft: return KEY_LEFT;
    case NamedKey::ArrowRight: return KEY_RIGHT;
    case NamedKey::ArrowDown: return KEY_DOWN;
    case NamedKey::ArrowUp: return KEY_UP;
    case NamedKey::CapsLock: return KEY_CAPSLOCK;
    case NamedKey::Shift: return KEY_LEFTSHIFT;
    case NamedKey::Control: return KEY_LEFTCTRL;
    case NamedKey::Alt: return KEY_LEFTALT;
    case NamedKey::Meta: return KEY_LEFTMETA;
    case NamedKey::F1: return KEY_F1;
    case NamedKey::F2: return KEY_F2;
    case NamedKey::F3: return KEY_F3;
    case NamedKey::F4: return KEY_F4;
    case NamedKey::F5: return KEY_F5;
    case NamedKey::F6: return KEY_F6;
    case NamedKey::F7: return KEY_F7;
    case NamedKey::F8: return KEY_F8;
    case NamedKey::F9: return KEY_F9;
    case NamedKey::F10: return KEY_F10;
    case NamedKey::F11: return KEY_F11;
    case NamedKey::F12: return KEY_F12;
  }
  // The switch has no default, so compilers can warn when a new `NamedKey` lacks a case. This line
  // is reached only by a value without one.
  return KEY_RESERVED;
}

std::int32_t evdev_button(media::MouseButton button) {
  switch (button) {
    case media::MouseButton::Left: return BTN_LEFT;
    case media::MouseButton::Middle: return BTN_MIDDLE;
    case media::MouseButton::Right: return BTN_RIGHT;
  }
  return BTN_LEFT;
}

using media::char_name;

// One character by its keysym. A capital letter goes as Shift and the small one: the
// desktop adds either Shift or AltGr to a keysym by itself, never both, so a capital on
// the AltGr level ("Ż" on a Polish keyboard) would come out small.
Result<void> type_character(PortalSession& session, char32_t cp) {
  const std::uint32_t sym = xkb_utf32_to_keysym(cp);
  if (sym == XKB_KEY_NoSymbol) return fail(fmt::format("no keysym for {}", char_name(cp)));
  const std::uint32_t small = xkb_keysym_to_lower(sym);
  // For "A" the keysym 0x41 lowers to 0x61, so Shift and 0x61 are sent. "a" and "5" lower to
  // themselves and go without our Shift.
  const bool capital = small != sym;
  if (capital) {
    if (auto shift = session.key_code(KEY_LEFTSHIFT, true); !shift) return shift;
  }
  // The release is sent only if the press went through. `typed` keeps the first failure, which is
  // returned in preference to a failure to let go of Shift.
  auto typed = session.key_sym(capital ? small : sym, true);
  if (typed) typed = session.key_sym(capital ? small : sym, false);
  if (capital) {
    // Let go even when the key failed: a Shift left down would turn later typing upper case.
    if (auto shift = session.key_code(KEY_LEFTSHIFT, false); !shift && typed) return shift;
  }
  return typed;
}

// Input through the portal session the capturer opened. A key is a key code when it is
// a named key, else the keysym of its character: the student's own layout decides
// which key that is.
class PortalInputSynthesizer final : public media::InputSynthesizer {
 public:
  explicit PortalInputSynthesizer(std::shared_ptr<DesktopLink> link) : link_(std::move(link)) {}
  // Keys and buttons still held would otherwise stay down on the student's desktop. The result is
  // dropped because a destructor cannot report it.
  ~PortalInputSynthesizer() override { (void)release_all(); }

  Result<void> move_pointer(PixelPoint point) override {
    auto session = pointer_session();
    if (!session) return session.failure();
    return (*session)->move_pointer(point.x, point.y);
  }
  Result<void> press_button(media::MouseButton button) override { return button_event(button, true); }
  Result<void> release_button(media::MouseButton button) override { return button_event(button, false); }

  Result<void> scroll(media::ScrollAxis axis, std::int32_t steps) override {
    // Nothing to scroll counts as success even when no session is open.
    if (steps == 0) return {};
    auto session = pointer_session();
    if (!session) return session.failure();
    return (*session)->scroll_discrete(axis == media::ScrollAxis::Vertical ? PortalAxis::Vertical : PortalAxis::Horizontal,
                                       steps);
  }

  Result<void> press_key(const media::Key& key) override { return key_event(key, true); }
  Result<void> release_key(const media::Key& key) override { return key_event(key, false); }

  Result<void> type_text(std::string_view text, std::stop_token stop) override {
    if (text.empty()) return {};
    // The whole text is checked before the first key is sent, so a text that is refused types
    // nothing at all.
    auto checked = media::characters_to_type(text);
    if (!checked) return checked.failure();
    const std::u32string& chars = *checked;
    auto session = keyboard_session();
    if (!session) return session.failure();
    for (std::size_t i = 0; i < chars.size(); ++i) {
      // Checked between characters, never between a press and its release, so stopping leaves no
      // key down. What was typed before stays typed.
      if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "typing stopped");
      const char32_t cp = chars[i];
      if (cp == '\r' && i + 1 < chars.size() && chars[i + 1] == '\n') continue;  // CRLF is one line break
      Result<void> typed;
      // Line breaks and tabs go as key codes, not keysyms. "a\r\nb" becomes a, Enter, b: the CR is
      // skipped above and the LF presses Enter. A CR without an LF presses Enter itself.
      if (cp == '\n' || cp == '\r' || cp == '\t') {
        const std::int32_t code = cp == '\t' ? KEY_TAB : KEY_ENTER;
        typed = (*session)->key_code(code, true);
        if (typed) typed = (*session)->key_code(code, false);
      } else {
        typed = type_character(**session, cp);
      }
      if (!typed) return typed;
    }
    return {};
  }

  // Sends just the Ctrl+V shortcut; the clipboard must already hold the text. These keys are not
  // entered in the held sets, since they are pressed and released within this call.
  Result<void> paste() override {
    auto session = keyboard_session();
    if (!session) return session.failure();
    for (auto [code, down] : {std::pair{KEY_LEFTCTRL, true}, std::pair{KEY_V, true}, std::pair{KEY_V, false},
                              std::pair{KEY_LEFTCTRL, false}}) {
      if (auto sent = (*session)->key_code(code, down); !sent) return sent;
    }
    return {};
  }

  Result<void> release_all() override {
    std::set<std::int32_t> codes, syms, buttons;
    {
      // The sets are emptied under the lock and the events sent without it, so a slow portal call
      // does not block `remember`, and a second call finds nothing left to release.
      std::lock_guard lock(mutex_);
      codes.swap(held_codes_);
      syms.swap(held_syms_);
      buttons.swap(held_buttons_);
    }
    if (codes.empty() && syms.empty() && buttons.empty()) return {};
    auto session = link_->session();
    // Without a session the desktop has dropped its virtual devices, and what they held.
    if (!session) return {};
    // One failure does not stop the rest from being released; the last failure is the one
    // returned.
    Result<void> outcome;
    for (auto code : codes)
      if (auto sent = session->key_code(code, false); !sent) outcome = sent;
    for (auto sym : syms)
      if (auto sent = session->key_sym(static_cast<std::uint32_t>(sym), false); !sent) outcome = sent;
    for (auto button : buttons)
      if (auto sent = session->pointer_button(button, false); !sent) outcome = sent;
    return outcome;
  }

 private:
  // `device` selects which grant flag to test, so pointer and keyboard share these checks. They
  // are repeated for every input call because the session can end at any time.
  Result<std::shared_ptr<PortalSession>> session_with(bool PortalGrant::*device, std::string_view what) {
    auto session = link_->session();
    if (!session || session->closed())
      return fail(ErrorKind::Unavailable, "no portal session: remote input works only while the screen is shared");
    if (!(session->grant().*device))
      return fail(ErrorKind::Unavailable, fmt::format("the student did not allow remote {} in the desktop's dialog", what));
    return session;
  }
  Result<std::shared_ptr<PortalSession>> pointer_session() { return session_with(&PortalGrant::pointer, "pointer"); }
  Result<std::shared_ptr<PortalSession>> keyboard_session() { return session_with(&PortalGrant::keyboard, "keyboard"); }

  Result<void> button_event(media::MouseButton button, bool pressed) {
    auto session = pointer_session();
    if (!session) return session.failure();
    const auto code = evdev_button(button);
    auto sent = (*session)->pointer_button(code, pressed);
    // Recorded only after the portal accepted the event: a failed press is not held, and a failed
    // release stays in the set for `release_all` to try again.
    if (sent) remember(held_buttons_, code, pressed);
    return sent;
  }

  Result<void> key_event(const media::Key& key, bool pressed) {
    auto session = keyboard_session();
    if (!session) return session.failure();
    if (const auto* named = std::get_if<media::NamedKey>(&key)) {
      const auto code = evdev_key(*named);
      auto sent = (*session)->key_code(code, pressed);
      if (sent) remember(held_codes_, code, pressed);
      return sent;
    }
    const char32_t cp = std::get<char32_t>(key);
    const std::uint32_t sym = xkb_utf32_to_keysym(cp);
    if (sym == XKB_KEY_NoSymbol) return fail(fmt::format("no keysym for {}", char_name(cp)));
    auto sent = (*session)->key_sym(sym, pressed);
    // Keysyms fit in 29 bits, so the cast to a signed value loses nothing and `release_all` can
    // cast it back.
    if (sent) remember(held_syms_, static_cast<std::int32_t>(sym), pressed);
    return sent;
  }

  // The set holds a code once however often it is pressed, so a repeating key needs a single
  // release.
  void remember(std::set<std::int32_t>& held, std::int32_t code, bool pressed) {
    std::lock_guard lock(mutex_);
    if (pressed)
      held.insert(code);
    else
      held.erase(code);
  }

  std::shared_ptr<DesktopLink> link_;
  std::mutex mutex_;
  // Kept apart because each kind is released through a different portal call, and the same number
  // may occur in more than one of them.
  std::set<std::int32_t> held_codes_, held_syms_, held_buttons_;
};

}  // namespace

// The capturer, synthesizer and pointer source of one desktop must be given the same link; with
// separate links input would find no session and the pointer would stay unknown.
std::unique_ptr<media::ScreenCapturer> create_screen_capturer(std::shared_ptr<DesktopLink> link) {
  return std::make_unique<PortalScreenCapturer>(std::move(link));
}
std::unique_ptr<media::InputSynthesizer> create_input_synthesizer(std::shared_ptr<DesktopLink> link) {
  return std::make_unique<PortalInputSynthesizer>(std::move(link));
}
std::unique_ptr<media::PointerSource> create_pointer_source(std::shared_ptr<DesktopLink> link) {
  return std::make_unique<PortalPointerSource>(std::move(link));
}

std::optional<PortalSupport> portal_support() {
  // None means the versions could not be queried, which differs from a portal that answered but
  // lacks a feature. Remote desktop 1 with screen cast 4 and clipboard 0 gives sharing with
  // control, no remembered grant and no clipboard.
  auto versions = query_portal_versions();
  if (!versions) return std::nullopt;
  return PortalSupport{.remote_desktop = versions->remote_desktop >= 1 && versions->screen_cast >= 1,
                       .remembers_grant = versions->remote_desktop >= 2,
                       .clipboard = versions->clipboard >= 1};
}

}  // namespace zelbra::platform::wayland
