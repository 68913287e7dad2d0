// The login item of a Linux desktop: an XDG autostart entry (zelbra-desktop.desktop in
// $XDG_CONFIG_HOME/autostart), which GNOME, KDE, Xfce and the rest run at login.
#pragma once

#include <filesystem>

#include "platform/login_item.hpp"

namespace zelbra::platform {

class XdgAutostartEntry final : public LoginItem {
 public:
  // `program`: what the entry starts (the running executable).
  XdgAutostartEntry(std::filesystem::path autostart_dir, std::filesystem::path program)
      : dir_(std::move(autostart_dir)), program_(std::move(program)) {}

  Result<bool> enabled() const override;
  Result<void> set_enabled(bool enabled) override;

  std::filesystem::path file() const { return dir_ / "zelbra-desktop.desktop"; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
};

// The entry's Exec line for `program`: quoted by freedesktop.org's desktop-entry rules, so
// a path with spaces, quotes or a dollar sign starts that program and nothing else.
std::string autostart_exec_line(const std::filesystem::path& program);

}  // namespace zelbra::platform
