// The platform objects of a Linux desktop, without the GUI toolkit: XDG paths, the
// Secret Service, xdg-open, restart by exec; the X11 media adapters and the LiveKit room.
#pragma once

#include <functional>
#include <mutex>

#include "config/config.hpp"
#include "platform/platform.hpp"

namespace zelbra::livekit {
class FfiClient;
}

namespace zelbra::platform::wayland {
class DesktopLink;
}

namespace zelbra::platform {

class LinuxPlatform final : public Platform {
 public:
  // `before_restart` runs just before the process execs a new program: it releases
  // what the new copy must take over (the single-instance lock).
  LinuxPlatform(const config::EnvLookup& env, std::function<void()> before_restart);
  // Learns what the desktop offers (on Wayland, asks its portal) and logs it; once, at
  // the first call (the media factories and the consent note call it too). Not in the
  // constructor: a second launch that only hands over its arguments never waits for
  // the desktop, and the log is open by the time this runs.
  void connect_desktop() const;

  const AppPaths& paths() const override { return paths_; }
  std::shared_ptr<Opener> opener() override { return opener_; }
  std::shared_ptr<SecretStore> secret_store() override { return secret_store_; }
  std::shared_ptr<Restarter> restarter() override { return restarter_; }
  std::shared_ptr<LoginItem> login_item() override { return login_item_; }
  std::shared_ptr<DesktopNotice> control_notice() override;

  std::string computer_name() override;
  std::string platform_name() const override;
  std::optional<std::string> display_server() const override { return display_server_; }
  std::optional<std::string> consent_note() const override;
  std::string update_platform_key() const override;
  Result<std::filesystem::path> running_executable() const override;

  Result<std::unique_ptr<media::ScreenCapturer>> create_screen_capturer() override;
  Result<std::unique_ptr<media::InputSynthesizer>> create_input_synthesizer() override;
  Result<std::unique_ptr<media::PointerSource>> create_pointer_source() override;
  Result<std::unique_ptr<media::Clipboard>> create_clipboard() override;
  Result<std::unique_ptr<media::Room>> create_room() override;
  Result<std::unique_ptr<media::LocalInputWatch>> create_local_input_watch() override;

 private:
  Result<void> portal_usable() const;
  AppPaths paths_;
  std::optional<std::string> display_server_;
  // On a Wayland desktop (XWayland included) the media come from the desktop portal.
  // Set by connect_desktop().
  mutable std::once_flag desktop_known_;
  mutable bool wayland_ = false;
  mutable bool portal_remote_desktop_ = false;
  mutable bool portal_remembers_grant_ = false;
  mutable std::shared_ptr<wayland::DesktopLink> desktop_link_;
  std::shared_ptr<Opener> opener_;
  std::shared_ptr<SecretStore> secret_store_;
  std::shared_ptr<Restarter> restarter_;
  std::shared_ptr<LoginItem> login_item_;
  // Opened with the first room and kept: the library is one per process.
  std::shared_ptr<livekit::FfiClient> livekit_;
};

}  // namespace zelbra::platform
