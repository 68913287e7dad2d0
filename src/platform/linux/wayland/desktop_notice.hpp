// The desktop notice through the freedesktop notification service
// (org.freedesktop.Notifications, which GNOME Shell and KDE Plasma provide).
#pragma once

#include <memory>

#include "platform/desktop_notice.hpp"

namespace zelbra::platform::wayland {

// A notice on the session bus. Its button and the user dismissing it arrive through
// the process's default GLib main context (the UI loop).
std::unique_ptr<DesktopNotice> create_desktop_notice();

}  // namespace zelbra::platform::wayland
