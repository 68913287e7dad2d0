// Temporary: the whole root window as the primary monitor, until the XRandR lookup
// lands. Only the input synthesizer uses it so far.
#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_media.hpp"

namespace zelbra::platform::x11 {

std::optional<MonitorArea> primary_monitor() {
  auto connection = Connection::open();
  if (!connection) return std::nullopt;
  Display* display = (*connection)->display();
  const int screen = DefaultScreen(display);
  MonitorArea area;
  area.size.width = static_cast<std::uint32_t>(DisplayWidth(display, screen));
  area.size.height = static_cast<std::uint32_t>(DisplayHeight(display, screen));
  return area;
}

}  // namespace zelbra::platform::x11
