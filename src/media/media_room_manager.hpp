// The desktop's member of the lesson's media room: joins and leaves when the session
// orchestration says so, publishes the screen only under an Active consent, keeps the
// published quality where the teacher wants it, obeys the controller's input and
// reports status, pointer and clipboard back over the room's data channel.
//
// Threads: every method and task runs on the io executor given to `create`; state is
// touched only there, and coroutines interleave only at co_await. The join lock and
// the share lock keep joins, and starts and stops of sharing, from interleaving. Input
// goes to a thread of its own (in arrival order), frame conversion to another, pointer
// and clipboard reads to a small pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"
#include "media/clipboard.hpp"
#include "media/control_consent.hpp"
#include "media/data_messages.hpp"
#include "media/flood_guard.hpp"
#include "media/frame_pump.hpp"
#include "media/input_injector.hpp"
#include "media/pointer_source.hpp"
#include "media/remote_input_filter.hpp"
#include "media/room.hpp"
#include "media/room_manager.hpp"
#include "media/screen_capturer.hpp"
#include "media/screen_size_cell.hpp"
#include "media/streams.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task_group.hpp"
#include "util/result.hpp"

namespace zelbra::media {

enum class QualityPreset { Smooth, Balanced, Sharp };

// "smooth" and "sharp" exactly; any other text is Balanced.
QualityPreset preset_for_level(std::string_view level);
std::string_view preset_name(QualityPreset preset);  // "Smooth", "Balanced", "Sharp"

struct PresetLimits {
  std::uint32_t pump_fps = 0;
  std::uint64_t max_bitrate = 0;  // bit/s
  double max_framerate = 0;
};
PresetLimits limits_of(QualityPreset preset);

// Sent once per publication when the controller's input cannot be applied here.
inline constexpr std::string_view kInputUnavailableReason =
    "Uczen nie moze byc sterowany - na tym ekranie nie da sie symulowac myszy i klawiatury (brak rozszerzenia XTest "
    "lub dostepu do ekranu X). Sterowanie zadziala bez restartu, gdy ekran na to pozwoli.";

struct RoomManagerDeps {
  // A new, unconnected room for each join.
  std::function<Result<std::unique_ptr<Room>>()> create_room;
  // The capture source; failed when this computer cannot capture its screen (every
  // start of sharing then fails with that reason).
  Result<std::unique_ptr<ScreenCapturer>> capturer = fail(ErrorKind::Unavailable, "screen capture not set up");
  std::shared_ptr<InputInjector> injector;
  std::shared_ptr<PointerSource> pointer;  // null: no cursor stream
  std::shared_ptr<Clipboard> clipboard;    // null: no clipboard stream
  std::shared_ptr<ControlConsent> consent;
};

struct RoomManagerTimings {
  std::chrono::milliseconds share_retry = std::chrono::milliseconds(700);  // × the attempt number
  std::chrono::milliseconds pump_retry = std::chrono::milliseconds(500);
  CursorStreamTimings cursor;
  ClipboardStreamTimings clipboard;
  // An ignored packet is logged once per reason and sender in this time.
  std::chrono::milliseconds ignored_log_period = std::chrono::minutes(1);
  // The controller's input: events a second, and at once.
  double input_rate = kInputRate;
  double input_burst = kInputBurst;
};

class MediaRoomManager final : public RoomManager,
                               public StreamHost,
                               public std::enable_shared_from_this<MediaRoomManager> {
 public:
  static std::shared_ptr<MediaRoomManager> create(boost::asio::any_io_executor executor, RoomManagerDeps deps,
                                                  RoomManagerTimings timings = {});
  ~MediaRoomManager() override;

  boost::asio::awaitable<Result<void>> join(std::string session_id, std::string url, std::string token) override;
  boost::asio::awaitable<void> leave() override;
  boost::asio::awaitable<void> leave_session(std::string session_id) override;
  boost::asio::awaitable<Result<void>> start_screen_share() override;
  boost::asio::awaitable<void> stop_screen_share() override;
  boost::asio::awaitable<std::optional<std::string>> current_session_id() override;

  // At shut-down: stops every task of the manager and leaves the room.
  boost::asio::awaitable<void> shutdown();

  // Control ended, for whatever reason: the running and queued input is cancelled and
  // everything the controller held down is released first, then the streams stop and
  // the screen is unpublished. The room is kept.
  boost::asio::awaitable<void> end_control();

  // The student used their own mouse or keyboard (never what was injected): the
  // controller's input pauses until two seconds after the last such event, what it
  // holds is released when a pause starts, and the controller is told when the pause
  // starts and ends.
  boost::asio::awaitable<void> note_local_input();

  // The controller asked for another quality ("quality" message).
  boost::asio::awaitable<void> apply_quality(QualityPreset preset);

  // StreamHost: what the cursor and clipboard streams read.
  boost::asio::awaitable<std::optional<std::string>> controller() override;
  FrameSize screen_size() const override { return screen_size_.load(); }
  boost::asio::awaitable<std::optional<Result<void>>> send_to_controller(std::string payload,
                                                                         DataDelivery delivery) override;
  bool room_joined() const override { return room_ != nullptr; }
  std::uint32_t next_outbound_seq() override { return ++outbound_seq_; }
  boost::asio::awaitable<void> notify_controller(std::string code, std::string text) override;

 private:
  MediaRoomManager(boost::asio::any_io_executor executor, RoomManagerDeps deps, RoomManagerTimings timings);

  // The consent when it is Active for the lesson whose room is joined: a grant for
  // another lesson shares nothing and obeys nothing here.
  boost::asio::awaitable<std::optional<ActiveControl>> control_here();
  boost::asio::awaitable<std::optional<Result<void>>> send_to_room(std::string payload, DataDelivery delivery,
                                                                   std::vector<std::string> destinations);
  // Cancels the controller's running and queued input and releases what it holds.
  boost::asio::awaitable<void> release_input();
  // The same without waiting for the release to be done.
  void release_input_soon();
  // Logs a WARN for an ignored packet, at most once a minute per reason and sender.
  void log_ignored(std::string_view message, const std::string& sender, std::vector<log::Field> fields = {});
  boost::asio::awaitable<Result<void>> start_screen_share_locked();
  boost::asio::awaitable<Result<void>> publish_screen_track();
  boost::asio::awaitable<void> unpublish_screen_tracks(Room& room);
  boost::asio::awaitable<Result<void>> start_capture();
  boost::asio::awaitable<void> stop_capture();
  boost::asio::awaitable<Result<void>> send_control_status();
  boost::asio::awaitable<void> send_share_failed(std::string reason);
  template <class Message>
  boost::asio::awaitable<Result<void>> send(const Message& message);

  static boost::asio::awaitable<void> run_event_loop(std::shared_ptr<MediaRoomManager> self,
                                                     std::shared_ptr<Room> room, std::uint64_t generation,
                                                     std::string session_id);
  boost::asio::awaitable<void> dispatch_data(std::string payload, std::string sender);
  void start_streams();

  boost::asio::any_io_executor executor_;
  RoomManagerDeps deps_;
  RoomManagerTimings timings_;
  std::optional<std::string> capturer_failure_;

  AsyncMutex join_lock_;
  AsyncMutex share_lock_;
  std::shared_ptr<Room> room_;
  std::optional<std::string> session_id_;
  std::atomic<std::uint64_t> generation_{0};
  CapturerSlot capture_;
  std::optional<std::string> publication_;
  QualityPreset quality_ = QualityPreset::Balanced;
  ScreenSizeCell screen_size_;
  std::atomic<std::uint32_t> outbound_seq_{0};
  std::atomic<bool> input_warning_sent_{false};
  RateLimiter input_rate_{timings_.input_rate, timings_.input_burst};
  RemoteInputFilter local_first_;
  std::uint64_t input_dropped_logged_ = 0;
  LogThrottle ignored_log_{timings_.ignored_log_period};

  // Declared after everything the tasks use, so they are stopped first on destruction.
  BlockingPool injector_thread_{1};
  BlockingPool media_thread_{1};
  BlockingPool readers_{1};
  // One task each at a time: a new start cancels the one before.
  TaskGroup pump_, cursor_, clipboard_, local_pause_;
  // A quality change replaces the track; the end of control cancels one in flight, so
  // it neither holds up the stop nor publishes the screen again after it.
  TaskGroup quality_change_;
  TaskGroup loops_;
};

}  // namespace zelbra::media
