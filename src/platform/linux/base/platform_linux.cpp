#include "platform/linux/base/platform_linux.hpp"

#include "platform/linux/base/autostart_linux.hpp"
#include "platform/linux/base/opener_linux.hpp"
#include "platform/linux/base/restarter_linux.hpp"
#include "platform/linux/base/secret_store_libsecret.hpp"
#include "platform/system_info.hpp"
#include "logging/log.hpp"
#include "platform/linux/wayland/desktop_notice.hpp"
#include "platform/linux/wayland/wayland_media.hpp"
#include "platform/linux/x11/x11_media.hpp"
#include "update/install_layout.hpp"
#ifdef ZELBRA_WITH_LIVEKIT
#include "livekit/ffi/ffi_room.hpp"
#endif

namespace zelbra::platform {

LinuxPlatform::LinuxPlatform(const config::EnvLookup& env, std::function<void()> before_restart)
    : paths_(app_paths(env)),
      display_server_(platform::display_server()),
      opener_(std::make_shared<XdgOpener>()),
      secret_store_(std::make_shared<LibsecretStore>()),
      restarter_(std::make_shared<ExecRestarter>(std::move(before_restart))) {
  if (paths_.autostart_dir) {
    // A start at login runs what a launch from the menu runs: with an updatable
    // install, the current version's program, not this one's.
    if (auto program = platform::running_executable()) {
      auto layout = update::InstallLayout::of_executable(*program);
      login_item_ =
          std::make_shared<XdgAutostartEntry>(*paths_.autostart_dir, layout ? layout->launcher() : *program);
    }
  }
}

void LinuxPlatform::connect_desktop() const {
  std::call_once(desktop_known_, [this] {
    // An app started with only $DISPLAY on a Wayland desktop reaches XWayland, whose root
    // window is black where native windows are: it takes the portal's way too.
    wayland_ = display_server_ == "wayland" || (display_server_ == "x11" && x11::display_is_xwayland());
    if (!wayland_) return;
    desktop_link_ = wayland::create_desktop_link();
    const auto support = wayland::portal_support();
    portal_remote_desktop_ = support && support->remote_desktop;
    portal_remembers_grant_ = support && support->remembers_grant;
    log::info("zelbra_desktop_lib::platform", "Wayland desktop: screen and input through the desktop portal",
              {log::field("remote_desktop", portal_remote_desktop_),
               log::field("remembers_grant", portal_remembers_grant_), log::field("xwayland", display_server_ == "x11")});
  });
}

std::string LinuxPlatform::computer_name() { return platform::computer_name(); }
std::string LinuxPlatform::platform_name() const { return std::string(platform::platform_name()); }
std::string LinuxPlatform::update_platform_key() const { return platform::update_platform_key(); }
Result<std::filesystem::path> LinuxPlatform::running_executable() const { return platform::running_executable(); }

// Without the portal's RemoteDesktop interface (old KDE portals, wlroots desktops) a
// Wayland desktop lends neither its screen nor its input. The reason goes to the teacher
// in "share_failed".
Result<void> LinuxPlatform::portal_usable() const {
  if (!portal_remote_desktop_)
    return fail(ErrorKind::Unavailable,
                "pulpit ucznia (Wayland) nie ma portalu zdalnego pulpitu (xdg-desktop-portal z RemoteDesktop) — "
                "udostępnianie ekranu i sterowanie nie są na nim możliwe");
  return {};
}

std::optional<std::string> LinuxPlatform::consent_note() const {
  connect_desktop();
  if (!wayland_) return std::nullopt;
  if (!portal_remote_desktop_)
    return "Na tym pulpicie nauczyciel nie zobaczy Twojego ekranu ani nie przejmie sterowania: brakuje w nim portalu "
           "zdalnego pulpitu. Aby to było możliwe, zaloguj się do systemu w sesji GNOME albo X11 (Xorg).";
  if (portal_remembers_grant_)
    return "Po kliknięciu „Pozwól” pulpit może jeszcze zapytać w swoim oknie: wybierz ekran, włącz zdalną "
           "interakcję i kliknij „Udostępnij”.";
  return "Po kliknięciu „Pozwól” pulpit zapyta jeszcze w swoim oknie: wybierz ekran, włącz „Zezwól na zdalną "
         "interakcję” i kliknij „Udostępnij”. Na tym pulpicie to okno pojawia się przy każdej lekcji.";
}

// GTK cannot keep a Wayland window above the others, nor keep it from taking the
// keyboard when it appears: the bar would take the student's typing (and the
// desktop's own share dialog's) the moment control starts.
std::shared_ptr<DesktopNotice> LinuxPlatform::control_notice() {
  connect_desktop();
  if (!wayland_) return nullptr;
  return wayland::create_desktop_notice();
}

Result<std::unique_ptr<media::ScreenCapturer>> LinuxPlatform::create_screen_capturer() {
  connect_desktop();
  if (!wayland_) return x11::create_screen_capturer();
  if (auto usable = portal_usable(); !usable) return usable.failure();
  return wayland::create_screen_capturer(desktop_link_);
}
Result<std::unique_ptr<media::InputSynthesizer>> LinuxPlatform::create_input_synthesizer() {
  connect_desktop();
  if (!wayland_) return x11::create_input_synthesizer();
  if (auto usable = portal_usable(); !usable) return usable.failure();
  return wayland::create_input_synthesizer(desktop_link_);
}
Result<std::unique_ptr<media::PointerSource>> LinuxPlatform::create_pointer_source() {
  connect_desktop();
  if (!wayland_) return x11::create_pointer_source();
  if (auto usable = portal_usable(); !usable) return usable.failure();
  return wayland::create_pointer_source(desktop_link_);
}
Result<std::unique_ptr<media::Clipboard>> LinuxPlatform::create_clipboard() {
  connect_desktop();
  if (!wayland_) return x11::create_clipboard();
  // The portal's clipboard needs RemoteDesktop 2; before it, pastes are typed.
  return fail(ErrorKind::Unavailable, "this desktop's portal offers no clipboard");
}
Result<std::unique_ptr<media::LocalInputWatch>> LinuxPlatform::create_local_input_watch() {
  connect_desktop();
  if (!wayland_) return x11::create_local_input_watch();
  // Wayland shows a program only the input its own windows get; the bar's STOP and the
  // tray still end control.
  return fail(ErrorKind::Unavailable, "a Wayland desktop does not let a program watch the keyboard and mouse");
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
