#include "platform/linux/base/platform_linux.hpp"

#include "platform/linux/base/opener_linux.hpp"
#include "platform/linux/base/restarter_linux.hpp"
#include "platform/linux/base/secret_store_libsecret.hpp"
#include "platform/system_info.hpp"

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

Result<std::unique_ptr<media::ScreenCapturer>> LinuxPlatform::create_screen_capturer() {
  return not_available_yet("screen capture");
}
Result<std::unique_ptr<media::InputSynthesizer>> LinuxPlatform::create_input_synthesizer() {
  return not_available_yet("input injection");
}
Result<std::unique_ptr<media::PointerSource>> LinuxPlatform::create_pointer_source() {
  return not_available_yet("the pointer source");
}
Result<std::unique_ptr<media::Clipboard>> LinuxPlatform::create_clipboard() {
  return not_available_yet("the clipboard");
}
Result<std::unique_ptr<media::Room>> LinuxPlatform::create_room() { return not_available_yet("the media room"); }

}  // namespace zelbra::platform
