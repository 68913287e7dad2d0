// When to look for a release, what to keep, what to tell the main window and when
// installing is allowed: at start and every six hours, never during a lesson, and
// installed only when the user asks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "events/event_bus.hpp"
#include "update/updater.hpp"
#include "util/result.hpp"

namespace zelbra {

// The release found by the last check that found one, until install_update takes it.
class PendingUpdate {
 public:
  void replace(update::Release release);
  std::optional<update::Release> take();
  std::optional<std::string> version() const;

 private:
  mutable std::mutex mutex_;
  std::optional<update::Release> release_;
};

struct UpdateCheckResult {
  std::optional<std::string> available;
  std::string current;
};
boost::json::value to_json(const UpdateCheckResult& result);

inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};
// install() after the new version became current, when a lesson began meanwhile.
inline constexpr std::string_view kInstalledDuringLesson =
    "Zainstalowano - trwa lekcja, nowa wersja uruchomi sie przy nastepnym starcie";

struct UpdateHooks {
  // The room manager's current session id; a value means a lesson is running.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> current_session;
  // Where a newly found release is announced (UpdateAvailable); none: not announced.
  std::shared_ptr<EventBus> events;
  // The updater, or why there is none (no key configured, bad settings).
  std::function<Result<std::shared_ptr<update::Updater>>()> updater;
};

class UpdateService {
 public:
  UpdateService(std::string current_version, std::shared_ptr<PendingUpdate> pending, UpdateHooks hooks,
                std::chrono::milliseconds interval = kUpdateCheckInterval);

  // Unforced checks are skipped during a lesson and then answer none.
  boost::asio::awaitable<Result<std::optional<UpdateCheckResult>>> check(bool force);
  // Checks at once and then every interval, for ever; failures are only logged.
  boost::asio::awaitable<void> run_loop();
  // Downloads, verifies and installs the pending release, then restarts into it.
  // Answers only on failure: a real restart does not come back.
  boost::asio::awaitable<Result<void>> install();

  const std::shared_ptr<PendingUpdate>& pending() const { return pending_; }

 private:
  boost::asio::awaitable<bool> in_lesson() const;
  Result<std::shared_ptr<update::Updater>> obtain_updater() const;

  std::string current_version_;
  std::shared_ptr<PendingUpdate> pending_;
  UpdateHooks hooks_;
  std::chrono::milliseconds interval_;
};

}  // namespace zelbra
