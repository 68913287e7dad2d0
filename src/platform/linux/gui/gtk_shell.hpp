// The GTK + WebKitGTK desktop shell: the UI thread's event loop, web-view windows
// with the page bridge, the app's own URI scheme and the navigation rules.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bridge/command_router.hpp"
#include "platform/window_options.hpp"
#include "platform/opener.hpp"
#include "platform/window_shell.hpp"

typedef struct _GtkApplication GtkApplication;

namespace zelbra::platform {

// Where pages come from: the app's own scheme, or the Vite dev server in development.
struct PageSource {
  std::string base_url;  // "zelbra-app://app/" or "http://127.0.0.1:1420/"
  std::string origin;    // "zelbra-app://app" or "http://127.0.0.1:1420"
};

PageSource page_source();

// The origin (scheme://host[:port]) of an absolute URL, empty when it has none.
std::string origin_of(std::string_view url);

class WebWindow;

class GtkShell final : public WindowShell {
 public:
  // `content_security_policy` is what the embedded pages are served with.
  GtkShell(std::shared_ptr<Opener> opener, std::string content_security_policy);
  // Bridge messages go here; set before run().
  void set_router(CommandRouter& router) { router_ = &router; }
  ~GtkShell() override;

  // Runs the event loop; `on_started` runs once on the UI thread before any window opens.
  // Without `show_main_window` no window opens until something asks for one.
  int run(std::function<void()> on_started, bool show_main_window = true);

  void post(std::function<void()> fn) override;
  void present_main_window() override;
  void quit() override;

  Result<void> open_window(const WindowOptions& options) override;
  void close_window(const std::string& label) override;
  bool is_window_open(const std::string& label) const override;
  void set_user_close_handler(const std::string& label, std::function<void()> handler) override;
  void deliver_event_to(const std::string& label, const std::string& event,
                        const boost::json::value& payload) override;
  void set_remote_control_active(bool active) override;
  // UI thread.
  bool remote_control_active() const { return remote_control_active_; }

  // Used by the windows (UI thread).
  void on_window_destroyed(const std::string& label);
  void on_window_closed_by_user(const std::string& label);
  CommandRouter& router() { return *router_; }
  Opener& opener() { return *opener_; }
  const PageSource& pages() const { return pages_; }
  const std::string& content_security_policy() const { return policy_; }
  GtkApplication* application() const { return app_; }

 private:
  void present_main_now();

  CommandRouter* router_ = nullptr;
  std::shared_ptr<Opener> opener_;
  PageSource pages_;
  std::string policy_;
  GtkApplication* app_ = nullptr;
  std::function<void()> on_started_;
  bool show_main_at_start_ = true;
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  std::map<std::string, std::function<void()>> close_handlers_;
  bool remote_control_active_ = false;
};

}  // namespace zelbra::platform
