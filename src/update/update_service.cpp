/*
 * Decides when to ask the updater for a release, keeps the one found and installs it on request. A
 * check stores its find in the shared PendingUpdate and announces the version on the event bus;
 * install takes the release from there, so a check must have found one first. The updater is asked
 * for through a hook at each use, so its absence is an ordinary error. A running lesson holds back
 * unforced checks, the start of an install and the restart after it.
 */
#include "update/update_service.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "logging/log.hpp"
#include "update/events.hpp"

namespace zelbra {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::updates";
}

void PendingUpdate::replace(update::Release release) {
  std::lock_guard lock(mutex_);
  release_ = std::move(release);
}

std::optional<update::Release> PendingUpdate::take() {
  std::lock_guard lock(mutex_);
  // Reads and empties the slot under one lock, so of two installs started together just one gets
  // the release.
  return std::exchange(release_, std::nullopt);
}

std::optional<std::string> PendingUpdate::version() const {
  std::lock_guard lock(mutex_);
  if (!release_) return std::nullopt;
  // Copied while the lock is held, since a replace or take may change the release right
  // afterwards.
  return release_->version;
}

boost::json::value to_json(const UpdateCheckResult& result) {
  boost::json::object object;
  // The key is present even without a find: null says that the check ran and saw nothing newer.
  object["available"] = result.available ? boost::json::value(*result.available) : boost::json::value(nullptr);
  object["current"] = result.current;
  return object;
}

UpdateService::UpdateService(std::string current_version, std::shared_ptr<PendingUpdate> pending, UpdateHooks hooks,
                             std::chrono::milliseconds interval)
    : current_version_(std::move(current_version)),
      pending_(std::move(pending)),
      hooks_(std::move(hooks)),
      interval_(interval) {}

boost::asio::awaitable<bool> UpdateService::in_lesson() const {
  // Without the hook no lesson is assumed, so nothing is held back.
  if (!hooks_.current_session) co_return false;
  auto session = co_await hooks_.current_session();
  co_return session.has_value();
}

boost::asio::awaitable<Result<std::optional<UpdateCheckResult>>> UpdateService::check(bool force) {
  if (!force && co_await in_lesson()) {
    log::debug(kTarget, "aktualizacja: trwa lekcja - pomijam sprawdzenie");
    // An empty optional means skipped; a result without a version, as below, means checked and
    // nothing newer.
    co_return std::optional<UpdateCheckResult>();
  }
  auto updater = obtain_updater();
  if (!updater) {
    log::warn(kTarget, "aktualizacja: updater niedostepny", {log::field("error", updater.error())});
    co_return fail(fmt::format("updater niedostepny: {}", updater.error()));
  }
  auto found = co_await (*updater)->check();
  if (!found) {
    log::warn(kTarget, "aktualizacja: sprawdzenie nieudane", {log::field("error", found.error())});
    co_return fail(fmt::format("sprawdzenie nieudane: {}", found.error()));
  }
  if (!*found) {
    log::debug(kTarget, "aktualizacja: brak nowszej wersji");
    co_return std::optional<UpdateCheckResult>(UpdateCheckResult{std::nullopt, current_version_});
  }
  // Copied before the release is moved away, as the event and the answer still need it.
  const std::string version = (*found)->version;
  log::info(kTarget, "aktualizacja: dostepna nowa wersja - zglaszam do okna",
            {log::field("current", current_version_), log::field("available", version)});
  // Stored before the event goes out, so a listener that installs at once finds the release.
  pending_->replace(std::move(**found));
  if (hooks_.events) hooks_.events->emit(update::UpdateAvailable{version});
  co_return std::optional<UpdateCheckResult>(UpdateCheckResult{version, current_version_});
}

boost::asio::awaitable<void> UpdateService::run_loop() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    (void)co_await check(false);  // failures are logged by the check
    // Counted from the end of the check, so a slow check delays the next one. A check skipped for
    // a lesson also waits the full interval.
    timer.expires_after(interval_);
    // A cancelled wait throws here, which ends the loop.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<Result<void>> UpdateService::install() {
  // Tested before take, so a refusal during a lesson leaves the release pending.
  if (co_await in_lesson()) co_return fail("Trwa lekcja - zaktualizuj po jej zakonczeniu");
  // From here the slot is empty: after a later failure, another install needs a check that finds
  // the release again.
  auto release = pending_->take();
  if (!release) co_return fail("Brak przygotowanej aktualizacji");
  log::info(kTarget, "aktualizacja: instaluje na zadanie uzytkownika", {log::field("version", release->version)});

  auto install_failed = [](const std::string& error) -> Result<void> {
    log::error(kTarget, "aktualizacja: instalacja nieudana", {log::field("error", error)});
    return fail(fmt::format("Instalacja nieudana: {}", error));
  };
  auto updater = obtain_updater();
  if (!updater) co_return install_failed(updater.error());
  // The operation is named before it is awaited (g++ 12 and temporaries in co_await).
  auto operation = (*updater)->download_and_install(std::move(*release));
  auto installed = co_await std::move(operation);
  if (!installed) co_return install_failed(installed.error());
  // A lesson may have started while the download ran; the restart would end it.
  if (co_await in_lesson()) {
    log::info(kTarget, "aktualizacja: zainstalowana, trwa lekcja - bez restartu");
    // The new version is already installed; the fixed text lets a caller tell this answer from a
    // real failure.
    co_return fail(std::string(kInstalledDuringLesson));
  }
  log::info(kTarget, "aktualizacja: zainstalowana, restartuje");
  auto restarted = (*updater)->restart(*installed);
  // Reached with an updater whose restart comes back without replacing the process.
  if (restarted) co_return Result<void>();
  // Only a failed exec comes back here; the new version is in place and starts next time.
  log::error(kTarget, "aktualizacja: restart nieudany", {log::field("error", restarted.error())});
  co_return fail(fmt::format("Instalacja nieudana: restart failed: {}", restarted.error()));
}

Result<std::shared_ptr<update::Updater>> UpdateService::obtain_updater() const {
  // Calling an empty std::function would throw, so this case becomes an error result.
  if (!hooks_.updater) return fail("no updater configured");
  return hooks_.updater();
}

}  // namespace zelbra
