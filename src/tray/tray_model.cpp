/*
 * Builds the tray menus and turns a chosen item's id into an action. Showing the window and
 * quitting are called directly on the caller's thread, while stopping, allowing and denying are
 * spawned as tasks on the runtime executor. The request to answer comes from a mutex-guarded slot
 * that is read at the moment of the choice.
 */
#include "tray/tray_model.hpp"


#include "logging/log.hpp"
#include "util/text.hpp"

namespace zelbra::tray {
namespace {

namespace asio = boost::asio;

// Each consent item runs as its own task on the runtime, so a slow back end never
// blocks the UI thread. Coroutine functions rather than lambdas: the parameters live
// in the coroutine frame.
asio::awaitable<void> grant_offered(std::shared_ptr<TrayActions> actions, std::optional<std::string> request_id) {
  // Without an offered request nothing is granted, and the choice leaves only a warning in the
  // log; denying in the same situation returns silently.
  if (!request_id) {
    log::warn(kLogTarget, "tray consent allow — brak pending requestu");
    co_return;
  }
  auto granted = co_await actions->grant(std::move(*request_id));
  if (!granted) log::error(kLogTarget, "tray consent allow → on_grant failed", {log::field("error", granted.error())});
}

asio::awaitable<void> deny_offered(std::shared_ptr<TrayActions> actions, std::optional<std::string> request_id) {
  if (!request_id) co_return;
  co_await actions->deny(std::move(*request_id));
}

asio::awaitable<void> stop_sharing(std::shared_ptr<TrayActions> actions) {
  co_await actions->revoke(std::string(kStopShareReason));
}

}  // namespace

MenuItem MenuItem::entry(std::string_view id, std::string_view label) {
  return MenuItem{.id = std::string(id), .label = std::string(label)};
}

MenuItem MenuItem::divider() { return MenuItem{.separator = true}; }

std::string allow_label(std::string_view controller_name) {
  return "✓ Pozwól sterować: " + text::to_utf8_lossy(controller_name);
}

Menu idle_menu() {
  return {
      MenuItem::entry(kStopShareId, kStopShareLabel),
      MenuItem::divider(),
      MenuItem::entry(kShowId, kShowLabel),
      MenuItem::entry(kQuitId, kQuitLabel),
  };
}

Menu consent_menu(std::string_view controller_name) {
  return {
      MenuItem::entry(kConsentAllowId, allow_label(controller_name)),
      MenuItem::entry(kConsentDenyId, kConsentDenyLabel),
      MenuItem::divider(),
      MenuItem::entry(kShowId, kShowLabel),
      MenuItem::entry(kQuitId, kQuitLabel),
  };
}

// Only the presence of a name matters: an empty but present name still gives the consent menu,
// which has no stop-sharing item.
Menu menu_for(const std::optional<std::string>& controller_name) {
  return controller_name ? consent_menu(*controller_name) : idle_menu();
}

std::string controller_display_name(std::string_view controller_name) {
  return std::string(controller_name.empty() ? kDefaultControllerName : controller_name);
}

void OfferedRequest::set(std::optional<std::string> request_id) {
  std::lock_guard lock(mutex_);
  request_id_ = std::move(request_id);
}

// Returns a copy made under the lock, so a later set() cannot change a value already taken.
std::optional<std::string> OfferedRequest::get() const {
  std::lock_guard lock(mutex_);
  return request_id_;
}

// The actions are shared with each spawned coroutine, whose frame keeps them alive even if this
// handler is destroyed first. Destroying the handler also requests cancellation of its tasks.
TrayMenuHandler::TrayMenuHandler(std::shared_ptr<TrayActions> actions, asio::any_io_executor runtime)
    : actions_(std::move(actions)), tasks_(std::move(runtime), std::string(kLogTarget)) {}

void TrayMenuHandler::on_item(std::string_view id) {
  if (id == kShowId) {
    actions_->show_main_window();
  } else if (id == kQuitId) {
    actions_->quit();
  } else if (id == kStopShareId) {
    tasks_.spawn("tray stop share", stop_sharing(actions_));
  } else if (id == kConsentDenyId) {
    // The id is read here rather than inside the task, so a request offered between the click and
    // the task's start is not answered by mistake. Unknown ids fall through all branches and do
    // nothing.
    tasks_.spawn("tray consent deny", deny_offered(actions_, offered_->get()));
  } else if (id == kConsentAllowId) {
    tasks_.spawn("tray consent allow", grant_offered(actions_, offered_->get()));
  }
}

}  // namespace zelbra::tray
