// The CLIPBOARD selection, owned and asked for through a hidden window on a
// connection and thread of its own. X keeps no copy of a selection: while we own it,
// this thread answers every other program that pastes, so it must not wait on the
// callers, and the callers wait for it only through a bounded hand-over.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_media.hpp"
#include "util/text.hpp"

namespace zelbra::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using ReadResult = Result<std::optional<std::string>>;

// How long a read waits for the owner's answer (and for each further piece of a
// large one).
constexpr auto kOwnerTimeout = std::chrono::milliseconds(1000);
// How long a caller waits for this clipboard's own thread while that thread makes no
// progress at all; only a wedged display gets there. A large text arriving piece by
// piece may take longer in total: the thread bounds each piece itself. One step can
// still be long: turning a text of many megabytes into UTF-8 on a busy machine.
constexpr auto kHandOverTimeout = std::chrono::milliseconds(10'000);
// Pieces of a large text handed out one at a time (ICCCM's INCR).
constexpr std::size_t kIncrChunk = 64 * 1024;
// A text larger than this is no text a lesson needs; an owner sending more is refused
// rather than filling memory.
constexpr std::size_t kMaxReadBytes = 64 * 1024 * 1024;

std::string latin1_to_utf8(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// None when the text has characters beyond Latin-1. The input is valid UTF-8.
std::optional<std::string> utf8_to_latin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c & 0xe0) == 0xc0 && c <= 0xc3 && i + 1 < text.size()) {
      out.push_back(static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

struct ReadCommand {
  std::promise<ReadResult> done;
};
struct WriteCommand {
  std::string text;
  std::promise<Result<void>> done;
};
using Command = std::variant<std::shared_ptr<ReadCommand>, std::shared_ptr<WriteCommand>>;

class X11Clipboard final : public media::Clipboard {
 public:
  X11Clipboard(std::unique_ptr<Connection> connection, int wake_fd)
      : connection_(std::move(connection)), display_(connection_->display()), wake_fd_(wake_fd) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(display_, connection_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    timestamp_ = XInternAtom(display_, "TIMESTAMP", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    text_ = XInternAtom(display_, "TEXT", False);
    incr_ = XInternAtom(display_, "INCR", False);
    property_ = XInternAtom(display_, "ZELBRA_SELECTION", False);
    stamp_property_ = XInternAtom(display_, "ZELBRA_TIMESTAMP", False);
    long max_request = XExtendedMaxRequestSize(display_);
    if (max_request == 0) max_request = XMaxRequestSize(display_);
    // A property larger than one request cannot be set in one piece.
    max_single_ = static_cast<std::size_t>(max_request) * 4 - 1024;
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    close(wake_fd_);
  }

  ReadResult read_text() override {
    auto command = std::make_shared<ReadCommand>();
    auto future = command->done.get_future();
    post(command);
    if (!wait_for_thread(future)) return fail(ErrorKind::TimedOut, "the clipboard did not answer in time");
    return future.get();
  }

  Result<void> write_text(std::string text) override {
    if (!text::is_valid_utf8(text)) return fail(ErrorKind::Malformed, "clipboard text is not valid UTF-8");
    auto command = std::make_shared<WriteCommand>();
    command->text = std::move(text);
    auto future = command->done.get_future();
    post(command);
    if (!wait_for_thread(future)) return fail(ErrorKind::TimedOut, "the clipboard did not answer in time");
    return future.get();
  }

 private:
  void beat() { heartbeat_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // Waits for a command's answer while the thread keeps turning.
  template <class T>
  bool wait_for_thread(std::future<T>& future) {
    const auto asked = Clock::now();
    for (;;) {
      if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return true;
      const auto turned = Clock::time_point(Clock::duration(heartbeat_.load(std::memory_order_relaxed)));
      if (Clock::now() - std::max(asked, turned) > kHandOverTimeout) return false;
    }
  }

  // A large text being handed to one requestor piece by piece.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  // A read waiting for the owner's answer.
  struct PendingRead {
    std::shared_ptr<ReadCommand> command;
    Atom target;
    bool incremental = false;
    std::string received;
    Atom received_type = None;
    Clock::time_point deadline;
  };

  void post(Command command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    wake();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    // Requestors may vanish while we answer them; their errors must not end the app,
    // and are of no further use.
    ErrorTrap trap(display_);
    for (;;) {
      beat();
      std::deque<Command> commands;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
        stopping = stopping_;
      }
      for (auto& command : commands) {
        if (stopping) {
          fail_command(command);
        } else if (auto* read = std::get_if<std::shared_ptr<ReadCommand>>(&command)) {
          reads_.push_back(std::move(*read));
        } else {
          handle_write(*std::get<std::shared_ptr<WriteCommand>>(command));
        }
      }
      if (stopping) {
        if (read_) read_->command->done.set_value(fail("the clipboard was closed"));
        for (auto& read : reads_) read->done.set_value(fail("the clipboard was closed"));
        return;
      }
      if (!read_ && !reads_.empty()) {
        auto next = std::move(reads_.front());
        reads_.pop_front();
        start_read(std::move(next));
      }
      // Until the queue is empty and flushed: poll() below sees only what is still
      // unread on the socket.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle_event(event);
        // A large text's pieces can keep this inner loop busy for long: each one is
        // progress.
        beat();
      }

      const auto now = Clock::now();
      if (read_ && now >= read_->deadline) {
        finish_read(fail(ErrorKind::TimedOut, "the clipboard's owner did not answer in time"));
        continue;
      }
      std::erase_if(transfers_, [&](const Transfer& t) { return now >= t.deadline; });
      if (!read_ && !reads_.empty()) continue;

      auto until = Clock::time_point::max();
      if (read_) until = read_->deadline;
      for (const auto& t : transfers_) until = std::min(until, t.deadline);
      int timeout = -1;
      if (until != Clock::time_point::max())
        timeout = static_cast<int>(
            std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  static void fail_command(Command& command) {
    if (auto* read = std::get_if<std::shared_ptr<ReadCommand>>(&command))
      (*read)->done.set_value(fail("the clipboard was closed"));
    else
      std::get<std::shared_ptr<WriteCommand>>(command)->done.set_value(fail("the clipboard was closed"));
  }

  // A server timestamp for taking the selection, as the ICCCM asks: the time of an
  // empty append to a property of our own window.
  Time server_time() {
    XChangeProperty(display_, window_, stamp_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    struct Match {
      Window window;
      Atom atom;
    } match{window_, stamp_property_};
    XIfEvent(
        display_, &event,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
          const auto* m = reinterpret_cast<const Match*>(arg);
          return e->type == PropertyNotify && e->xproperty.window == m->window && e->xproperty.atom == m->atom;
        },
        reinterpret_cast<XPointer>(&match));
    return event.xproperty.time;
  }

  void handle_write(WriteCommand& command) {
    const Time time = server_time();
    XSetSelectionOwner(display_, clipboard_, window_, time);
    if (XGetSelectionOwner(display_, clipboard_) != window_) {
      command.done.set_value(fail("could not take ownership of the clipboard"));
      return;
    }
    owned_ = std::make_shared<const std::string>(std::move(command.text));
    owned_since_ = time;
    command.done.set_value(Result<void>{});
  }

  void start_read(std::shared_ptr<ReadCommand> command) {
    const Window owner = XGetSelectionOwner(display_, clipboard_);
    if (owner == None) {
      owned_.reset();
      command->done.set_value(ReadResult{std::optional<std::string>{}});
      return;
    }
    if (owner == window_ && owned_) {
      command->done.set_value(ReadResult{std::optional<std::string>{*owned_}});
      return;
    }
    read_ = PendingRead{std::move(command), utf8_, false, {}, None, Clock::now() + kOwnerTimeout};
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
  }

  void finish_read(ReadResult result) {
    read_->command->done.set_value(std::move(result));
    read_.reset();
    XDeleteProperty(display_, window_, property_);
  }

  ReadResult text_of(Atom type, std::string bytes) {
    if (type == XA_STRING)
      return std::optional<std::string>{latin1_to_utf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())};
    return std::optional<std::string>{text::to_utf8_lossy(bytes)};
  }

  // Takes our property off our window, deleting it (which also asks an incremental
  // sender for its next piece). False when it is not there or not 8-bit data.
  bool take_property(Atom& type, std::string& bytes) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property_, 0, std::numeric_limits<long>::max() / 4, True,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success)
      return false;
    bool ok = type != None;
    if (ok && type != incr_) {
      ok = format == 8;
      if (ok) bytes.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    return ok;
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (!read_ || read_->incremental || event.requestor != window_ || event.selection != clipboard_) return;
    if (event.property == None) {
      if (read_->target == utf8_) {
        // An older owner may speak only Latin-1.
        read_->target = XA_STRING;
        XConvertSelection(display_, clipboard_, XA_STRING, property_, window_, CurrentTime);
        return;
      }
      finish_read(ReadResult{std::optional<std::string>{}});
      return;
    }
    Atom type = None;
    std::string bytes;
    if (!take_property(type, bytes)) {
      finish_read(ReadResult{std::optional<std::string>{}});
      return;
    }
    if (type == incr_) {
      // Deleting the property (done) asks for the first piece.
      read_->incremental = true;
      read_->deadline = Clock::now() + kOwnerTimeout;
      return;
    }
    finish_read(text_of(type, std::move(bytes)));
  }

  void on_property_notify(const XPropertyEvent& event) {
    if (event.window == window_) {
      if (!read_ || !read_->incremental || event.atom != property_ || event.state != PropertyNewValue) return;
      Atom type = None;
      std::string bytes;
      if (!take_property(type, bytes)) {
        finish_read(fail("the clipboard's owner sent a malformed piece"));
        return;
      }
      if (bytes.empty()) {
        finish_read(text_of(read_->received_type, std::move(read_->received)));
        return;
      }
      if (read_->received.size() + bytes.size() > kMaxReadBytes) {
        finish_read(fail("the clipboard's text is too large"));
        return;
      }
      read_->received_type = type;
      read_->received += bytes;
      read_->deadline = Clock::now() + kOwnerTimeout;
      return;
    }
    if (event.state != PropertyDelete) return;
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == event.window && t.property == event.atom;
    });
    if (it == transfers_.end()) return;
    // The requestor took the last piece: the next one, and an empty one to end.
    const std::size_t size = std::min(kIncrChunk, it->data->size() - it->offset);
    XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(size));
    it->offset += size;
    it->deadline = Clock::now() + kOwnerTimeout;
    if (size == 0) {
      XSelectInput(display_, it->requestor, NoEventMask);
      transfers_.erase(it);
    }
  }

  // Answers another program asking for our text.
  void on_selection_request(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Obsolete requestors name no property: the target is the property then.
    const Atom property = request.property == None ? request.target : request.property;
    const bool ours = owned_ && request.selection == clipboard_ && request.owner == window_ &&
                      (request.time == CurrentTime || request.time >= owned_since_);
    if (ours) {
      if (request.target == targets_) {
        const Atom targets[] = {targets_, timestamp_, utf8_, XA_STRING, text_};
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), static_cast<int>(std::size(targets)));
        reply.property = property;
      } else if (request.target == timestamp_) {
        const long stamp = static_cast<long>(owned_since_);
        XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&stamp), 1);
        reply.property = property;
      } else if (request.target == utf8_ || request.target == text_) {
        if (send_text(request.requestor, property, utf8_, owned_)) reply.property = property;
      } else if (request.target == XA_STRING) {
        // Refused when the text has characters Latin-1 lacks: better no answer than a
        // wrong one; such programs ask for UTF8_STRING first anyway.
        if (auto latin1 = utf8_to_latin1(*owned_)) {
          if (send_text(request.requestor, property, XA_STRING,
                        std::make_shared<const std::string>(std::move(*latin1))))
            reply.property = property;
        }
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  // Small texts go in one property; large ones in pieces, announced by an INCR property.
  bool send_text(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
    if (data->size() <= max_single_ && data->size() <= kIncrChunk * 4) {
      XChangeProperty(display_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return true;
    }
    if (data->size() > std::numeric_limits<std::int32_t>::max()) return false;
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    XSelectInput(display_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data->size());
    XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back({requestor, property, type, std::move(data), 0, Clock::now() + kOwnerTimeout});
    return true;
  }

  void handle_event(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest: on_selection_request(event.xselectionrequest); break;
      case SelectionNotify: on_selection_notify(event.xselection); break;
      case PropertyNotify: on_property_notify(event.xproperty); break;
      case SelectionClear:
        // Someone else copied: our text is no longer the clipboard's. A clear older
        // than our latest ownership belongs to a previous one.
        if (event.xselectionclear.selection == clipboard_ && event.xselectionclear.window == window_ &&
            event.xselectionclear.time >= owned_since_) {
          owned_.reset();
        }
        break;
      default: break;
    }
  }

  std::unique_ptr<Connection> connection_;
  Display* display_;
  int wake_fd_;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, text_ = None, incr_ = None;
  Atom property_ = None, stamp_property_ = None;
  std::size_t max_single_ = 0;

  std::mutex mutex_;
  // When the thread last went round its loop (steady clock ticks).
  std::atomic<Clock::rep> heartbeat_{0};
  std::deque<Command> commands_;
  bool stopping_ = false;

  // The thread's own.
  std::shared_ptr<const std::string> owned_;
  Time owned_since_ = CurrentTime;
  std::optional<PendingRead> read_;
  std::deque<std::shared_ptr<ReadCommand>> reads_;
  std::vector<Transfer> transfers_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<media::Clipboard>> create_clipboard() {
  auto connection = Connection::open();
  if (!connection) return connection.failure();
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
  return std::unique_ptr<media::Clipboard>(new X11Clipboard(std::move(*connection), wake_fd));
}

}  // namespace zelbra::platform::x11
