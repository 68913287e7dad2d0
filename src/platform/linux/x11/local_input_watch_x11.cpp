// The student's keyboard and mouse through XInput 2 raw events on the root window.
//
// Raw events are observed, not grabbed: no other program loses Ctrl+Esc, and since
// XInput 2.1 they reach every client that selected them even while another client (a
// window manager, a menu) holds a grab. Each raw event names the slave device it came
// from. Physical devices are the student's. The XTEST devices carry both the teacher's
// input (our synthesizer, which notes every fake event in the injection ledger right
// before sending it) and that of any other XTest client (an on-screen keyboard), so an
// XTEST event counts as the student's only when the ledger does not claim it.

// The ledger names its kinds like Xlib's event macros (KeyPress, ...), so it is asked
// from here, before the X headers define those.
#include "platform/linux/x11/injection_ledger.hpp"

namespace zelbra::platform::x11 {
namespace {
enum class RawInput { KeyDown, KeyUp, ButtonDown, ButtonUp, Move };

// True when the synthesizer sent this event for the teacher (it is then taken off the
// ledger, so an identical event of the student's right after still counts).
bool claimed_by_teacher(RawInput input, unsigned detail) {
  using Kind = InjectionLedger::Kind;
  Kind kind = Kind::Motion;
  switch (input) {
    case RawInput::KeyDown: kind = Kind::KeyDown; break;
    case RawInput::KeyUp: kind = Kind::KeyUp; break;
    case RawInput::ButtonDown: kind = Kind::ButtonDown; break;
    case RawInput::ButtonUp: kind = Kind::ButtonUp; break;
    case RawInput::Move: kind = Kind::Motion; break;
  }
  return injection_ledger().consume(kind, detail);
}
}  // namespace
}  // namespace zelbra::platform::x11

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "media/local_input.hpp"
#include "media/stop_chord.hpp"
#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_media.hpp"

namespace zelbra::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using ChordKey = media::StopChordDetector::Key;

// One local_activity call per this much time at most; the last event of a burst is
// still reported once the interval has passed.
constexpr auto kActivityInterval = std::chrono::milliseconds(100);

bool is_xtest_name(const char* name) { return name && std::strstr(name, "XTEST") != nullptr; }

// Selects (or drops) the raw input, device and keyboard-map events the watch reads.
// Only while it runs: a stopped watch must not let the server queue every pointer
// motion for it. Returns the X error, if any.
std::optional<std::string> select_input(Display* display, Window root, bool on) {
  ErrorTrap trap(display);
  // Raw events of the master devices name the slave they came from in `sourceid`;
  // selecting every device instead would deliver each event twice.
  unsigned char raw_bits[XIMaskLen(XI_LASTEVENT)] = {};
  unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(raw_bits, XI_RawKeyPress);
    XISetMask(raw_bits, XI_RawKeyRelease);
    XISetMask(raw_bits, XI_RawButtonPress);
    XISetMask(raw_bits, XI_RawButtonRelease);
    XISetMask(raw_bits, XI_RawMotion);
    XISetMask(hierarchy_bits, XI_HierarchyChanged);
  }
  XIEventMask masks[2] = {
      {XIAllMasterDevices, sizeof raw_bits, raw_bits},
      {XIAllDevices, sizeof hierarchy_bits, hierarchy_bits},
  };
  XISelectEvents(display, root, masks, 2);
  // A changed keyboard map, also when the synthesizer borrows a spare key code.
  const unsigned long xkb = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(display, XkbUseCoreKbd, xkb, on ? xkb : 0);
  return trap.sync_and_take();
}

void drop_queued(Display* display) {
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == GenericEvent && XGetEventData(display, &event.xcookie)) XFreeEventData(display, &event.xcookie);
  }
}

class XInputLocalInputWatch final : public media::LocalInputWatch {
 public:
  XInputLocalInputWatch(std::unique_ptr<Connection> connection, int xi_opcode, int xkb_event_base, int wake_fd)
      : connection_(std::move(connection)), xi_opcode_(xi_opcode), xkb_event_base_(xkb_event_base), wake_fd_(wake_fd) {}

  ~XInputLocalInputWatch() override {
    stop();
    ::close(wake_fd_);
  }

  Result<void> start(media::LocalInputCallbacks callbacks) override {
    std::lock_guard lock(control_mutex_);
    if (thread_.joinable()) return fail("the local input watch is already running");
    // Selected before the thread runs, so input right after `start` returns is seen.
    if (auto error = select_input(connection_->display(), connection_->root(), true))
      return fail(fmt::format("the student's own input cannot be watched: {}", *error));
    // A wake-up left from an earlier stop must not end the new run at once.
    drain_wake();
    callbacks_ = std::move(callbacks);
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() override {
    std::lock_guard lock(control_mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    const std::uint64_t one = 1;
    // The eventfd's counter cannot overflow from one write; EINTR is retried.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    select_input(connection_->display(), connection_->root(), false);
    // What arrived before the selection ended belongs to this run, not the next.
    drop_queued(connection_->display());
  }

 private:
  void drain_wake() {
    std::uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  void run() {
    Display* display = connection_->display();
    // Keys held when the watch (re)starts are unknown; start from a clean slate.
    chord_.reset();
    activity_pending_ = false;
    last_activity_call_.reset();
    refresh_devices();
    keymap_dirty_ = true;

    const int x_fd = ConnectionNumber(display);
    while (!stopping_) {
      while (!stopping_ && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      if (stopping_) break;
      fire_due(Clock::now());

      std::array<pollfd, 2> fds{pollfd{x_fd, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
      const int timeout = poll_timeout(Clock::now());
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) break;
      // A display connection that broke: Xlib's I/O error handler ends the process,
      // so there is nothing to recover here; a hang-up simply ends the watch.
      if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR))) break;
      fire_due(Clock::now());
    }
  }

  // Milliseconds until the chord's hold or a held-back activity report is due; -1 (no
  // limit) when neither waits.
  int poll_timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> next = chord_.deadline();
    if (activity_pending_ && last_activity_call_) {
      const auto due = *last_activity_call_ + kActivityInterval;
      if (!next || due < *next) next = due;
    }
    if (!next) return -1;
    if (*next <= now) return 0;
    // Rounded up: waking a millisecond early would only mean another round.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<long long>(wait, 60'000));
  }

  void fire_due(Clock::time_point now) {
    if (chord_.poll(now) && callbacks_.stop_chord_held) callbacks_.stop_chord_held();
    if (activity_pending_ && last_activity_call_ && now - *last_activity_call_ >= kActivityInterval) {
      activity_pending_ = false;
      report_activity(now);
    }
  }

  void note_activity(Clock::time_point now) {
    if (last_activity_call_ && now - *last_activity_call_ < kActivityInterval) {
      activity_pending_ = true;
      return;
    }
    report_activity(now);
  }

  void report_activity(Clock::time_point now) {
    last_activity_call_ = now;
    if (callbacks_.local_activity) callbacks_.local_activity();
  }

  void handle(XEvent& event) {
    if (event.type == MappingNotify) {
      // Keeps Xlib's own copy current too; ours is rebuilt at the next key.
      XRefreshKeyboardMapping(&event.xmapping);
      keymap_dirty_ = true;
      return;
    }
    if (event.type == xkb_event_base_) {
      keymap_dirty_ = true;
      return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
    Display* display = connection_->display();
    if (!XGetEventData(display, &event.xcookie)) return;
    const int type = event.xcookie.evtype;
    if (type == XI_HierarchyChanged) {
      refresh_devices();
    } else {
      handle_raw(type, *static_cast<const XIRawEvent*>(event.xcookie.data));
    }
    XFreeEventData(display, &event.xcookie);
  }

  void handle_raw(int type, const XIRawEvent& raw) {
    RawInput input;
    switch (type) {
      case XI_RawKeyPress: input = RawInput::KeyDown; break;
      case XI_RawKeyRelease: input = RawInput::KeyUp; break;
      case XI_RawButtonPress: input = RawInput::ButtonDown; break;
      case XI_RawButtonRelease: input = RawInput::ButtonUp; break;
      case XI_RawMotion: input = RawInput::Move; break;
      default: return;
    }
    // Key code or button; the synthesizer notes its motion as 0.
    const unsigned detail = input == RawInput::Move ? 0 : static_cast<unsigned>(raw.detail);
    // The teacher's: neither the student's activity nor part of their chord.
    if (xtest_devices_.count(raw.sourceid) && claimed_by_teacher(input, detail)) return;

    const auto now = Clock::now();
    if (input == RawInput::KeyDown || input == RawInput::KeyUp)
      chord_.key(chord_key(detail), input == RawInput::KeyDown, now);
    note_activity(now);
  }

  ChordKey chord_key(unsigned keycode) {
    if (keymap_dirty_) rebuild_keymap();
    if (keycode >= chord_keys_.size()) return ChordKey::Other;
    return chord_keys_[keycode];
  }

  // Which key codes are a Control or the Escape key, read from the server's current
  // map (base level, first group), so a remapped keyboard is followed.
  void rebuild_keymap() {
    keymap_dirty_ = false;
    chord_keys_.fill(ChordKey::Other);
    Display* display = connection_->display();
    ErrorTrap trap(display);
    XkbDescPtr desc = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!desc) return;
    for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
      if (code < 0 || static_cast<std::size_t>(code) >= chord_keys_.size()) continue;
      const auto keycode = static_cast<KeyCode>(code);
      if (XkbKeyNumSyms(desc, keycode) == 0) continue;
      const KeySym sym = XkbKeySymEntry(desc, keycode, 0, 0);
      if (sym == XK_Control_L || sym == XK_Control_R) {
        chord_keys_[keycode] = ChordKey::Control;
      } else if (sym == XK_Escape) {
        chord_keys_[keycode] = ChordKey::Escape;
      }
    }
    XkbFreeKeyboard(desc, 0, True);
  }

  // The XTEST slave devices: every XTest client's events come from them.
  void refresh_devices() {
    Display* display = connection_->display();
    ErrorTrap trap(display);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    xtest_devices_.clear();
    for (int i = 0; i < count; ++i)
      if (is_xtest_name(devices[i].name)) xtest_devices_.insert(devices[i].deviceid);
    if (devices) XIFreeDeviceInfo(devices);
  }

  std::unique_ptr<Connection> connection_;
  const int xi_opcode_;
  const int xkb_event_base_;
  const int wake_fd_;

  std::mutex control_mutex_;  // start and stop
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  media::LocalInputCallbacks callbacks_;

  // The watch thread's alone.
  std::set<int> xtest_devices_;
  media::StopChordDetector chord_;
  std::array<ChordKey, 256> chord_keys_{};
  bool keymap_dirty_ = true;
  bool activity_pending_ = false;
  std::optional<Clock::time_point> last_activity_call_;
};

}  // namespace

Result<std::unique_ptr<media::LocalInputWatch>> create_local_input_watch() {
  auto connection = Connection::open();
  if (!connection) return connection.failure();
  Display* display = (*connection)->display();

  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base))
    return fail(ErrorKind::Unavailable, "no XInput extension: the student's own input cannot be watched");
  // Announcing 2.2 gets raw events during other clients' grabs (2.1 and later).
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2)
    return fail(ErrorKind::Unavailable,
                fmt::format("XInput {}.{} is too old: watching the student's own input needs 2.0", major, minor));

  int xkb_opcode = 0, xkb_event = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &xkb_opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor))
    return fail(ErrorKind::Unavailable, "no XKB extension: the keyboard map cannot be read");

  // Tried once here, so a server that refuses the selection fails creation, not start.
  if (auto error = select_input(display, (*connection)->root(), true))
    return fail(ErrorKind::Unavailable, fmt::format("the student's own input cannot be watched: {}", *error));
  select_input(display, (*connection)->root(), false);
  drop_queued(display);

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0)
    return fail(fmt::format("the local input watch cannot be woken: {}", std::strerror(errno)));
  return std::unique_ptr<media::LocalInputWatch>(
      new XInputLocalInputWatch(std::move(*connection), opcode, xkb_event, wake));
}

}  // namespace zelbra::platform::x11
