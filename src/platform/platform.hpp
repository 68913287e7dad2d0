// The one factory for this machine's platform objects. main.cpp creates the platform's
// implementation once; everything else asks it, so tests can hand in fakes instead.
// The GTK shell and the tray are not here: they own the UI thread and come from main.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "media/clipboard.hpp"
#include "media/input_synthesizer.hpp"
#include "media/local_input.hpp"
#include "media/pointer_source.hpp"
#include "media/room.hpp"
#include "media/screen_capturer.hpp"
#include "platform/app_paths.hpp"
#include "platform/desktop_notice.hpp"
#include "platform/login_item.hpp"
#include "platform/opener.hpp"
#include "platform/restarter.hpp"
#include "platform/secret_store.hpp"
#include "util/result.hpp"

namespace zelbra::platform {

// Accessors return the same object on every call; `create_*` make a new one each time
// and may fail (with `ErrorKind::Unavailable` where the facility is missing). Callable
// from any thread.
class Platform {
 public:
  virtual ~Platform() = default;

  virtual const AppPaths& paths() const = 0;
  virtual std::shared_ptr<Opener> opener() = 0;
  virtual std::shared_ptr<SecretStore> secret_store() = 0;
  virtual std::shared_ptr<Restarter> restarter() = 0;
  // None where the app cannot start itself at login.
  virtual std::shared_ptr<LoginItem> login_item() { return nullptr; }
  // Where a window cannot stay on top without taking the keyboard focus (Wayland), the
  // notice that stands in for the control bar; none where the bar works.
  virtual std::shared_ptr<DesktopNotice> control_notice() { return nullptr; }

  // Facts about this computer. The name is read at each call: the user may rename it.
  virtual std::string computer_name() = 0;
  virtual std::string platform_name() const = 0;                  // "linux"
  virtual std::optional<std::string> display_server() const = 0;  // "x11", "wayland", none
  virtual std::string update_platform_key() const = 0;            // e.g. "linux-x86_64"
  virtual Result<std::filesystem::path> running_executable() const = 0;
  // What the student must know about this desktop before allowing control (in Polish):
  // that the screen cannot be shared here, say. None when there is nothing to add.
  virtual std::optional<std::string> consent_note() const { return std::nullopt; }

  // Media: see the contracts in src/media/.
  virtual Result<std::unique_ptr<media::ScreenCapturer>> create_screen_capturer() = 0;
  virtual Result<std::unique_ptr<media::InputSynthesizer>> create_input_synthesizer() = 0;
  virtual Result<std::unique_ptr<media::PointerSource>> create_pointer_source() = 0;
  virtual Result<std::unique_ptr<media::Clipboard>> create_clipboard() = 0;
  virtual Result<std::unique_ptr<media::Room>> create_room() = 0;
  virtual Result<std::unique_ptr<media::LocalInputWatch>> create_local_input_watch() = 0;
};

// The failure of a media creator whose adapter this platform does not have yet.
inline Failure not_available_yet(std::string_view what) {
  return fail(ErrorKind::Unavailable, fmt::format("{} is not available on this platform yet", what));
}

}  // namespace zelbra::platform
