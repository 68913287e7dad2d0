#include "platform/linux/base/platform_linux.hpp"

#include "platform/linux/base/opener_linux.hpp"
#include "platform/linux/base/restarter_linux.hpp"
#include "platform/linux/base/secret_store_libsecret.hpp"
#include "platform/system_info.hpp"
#include "platform/linux/x11/x11_media.hpp"
#ifdef ZELBRA_WITH_LIVEKIT
#include "livekit/ffi/ffi_room.hpp"
#endif

namespace zelbra::platform {

LinuxPlatform::LinuxPlatform(const config::EnvLookup& env, std::function<void()> before_restart)
    : paths_(app_paths(env)),
      display_server_(platform::display_server()),
      opener_(std::make_shared<XdgOpener>()),
      secret_store_(std::make_shared<LibsecretStore>()),
      restarter_(std::make_shared<ExecRestarter>(std::move(before_restart))) {}

std::string LinuxPlatform::computer_name() { return platform::computer_name(); }
std::string LinuxPlatform::platform_name() const { return std::string(platform::platform_name()); }
std::string LinuxPlatform::update_platform_key() const { return platform::update_platform_key(); }
Result<std::filesystem::path> LinuxPlatform::running_executable() const { return platform::running_executable(); }

// Under Wayland an X client sees only other X clients (XWayland): the captured screen
// would be black and injected input would miss native windows, so say so instead.
// The reason goes to the teacher in "share_failed".
Result<void> LinuxPlatform::x11_media_usable() const {
  if (display_server() == "wayland")
    return fail(ErrorKind::Unavailable,
                "uczeń jest w sesji Wayland — udostępnianie ekranu i sterowanie działają na razie tylko w sesji X11");
  return {};
}

std::optional<std::string> LinuxPlatform::consent_note() const {
  if (display_server() != "wayland") return std::nullopt;
  return "Na tym pulpicie (sesja Wayland) nauczyciel nie zobaczy jeszcze Twojego ekranu ani nie przejmie sterowania. "
         "Aby to było możliwe, wyloguj się i zaloguj do systemu w sesji X11 (Xorg).";
}

Result<std::unique_ptr<media::ScreenCapturer>> LinuxPlatform::create_screen_capturer() {
  if (auto usable = x11_media_usable(); !usable) return usable.failure();
  return x11::create_screen_capturer();
}
Result<std::unique_ptr<media::InputSynthesizer>> LinuxPlatform::create_input_synthesizer() {
  if (auto usable = x11_media_usable(); !usable) return usable.failure();
  return x11::create_input_synthesizer();
}
Result<std::unique_ptr<media::PointerSource>> LinuxPlatform::create_pointer_source() {
  if (auto usable = x11_media_usable(); !usable) return usable.failure();
  return x11::create_pointer_source();
}
Result<std::unique_ptr<media::Clipboard>> LinuxPlatform::create_clipboard() {
  if (auto usable = x11_media_usable(); !usable) return usable.failure();
  return x11::create_clipboard();
}
Result<std::unique_ptr<media::LocalInputWatch>> LinuxPlatform::create_local_input_watch() {
  if (auto usable = x11_media_usable(); !usable) return usable.failure();
  return x11::create_local_input_watch();
}
Result<std::unique_ptr<media::Room>> LinuxPlatform::create_room() {
#ifdef ZELBRA_WITH_LIVEKIT
  if (!livekit_) {
    // Found along the program's run path (lib/zelbra-desktop/ beside bin/).
    auto opened = livekit::FfiClient::open("liblivekit_ffi.so");
    if (!opened) return opened.failure();
    livekit_ = std::move(*opened);
  }
  return std::unique_ptr<media::Room>(std::make_unique<livekit::FfiRoom>(livekit_));
#else
  return fail(ErrorKind::Unavailable, "this build has no LiveKit room");
#endif
}

}  // namespace zelbra::platform
