#include "platform/linux/x11/display_x11.hpp"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/linux/x11/x11_connection.hpp"

namespace zelbra::platform::x11 {

namespace {

// The CRTC's rectangle when it is lit and has a size.
std::optional<MonitorArea> crtc_area(Display* display, XRRScreenResources* resources, RRCrtc crtc) {
  if (crtc == 0) return std::nullopt;
  XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, crtc);
  if (!info) return std::nullopt;
  std::optional<MonitorArea> area;
  if (info->mode != 0 && info->width > 0 && info->height > 0) {
    area = MonitorArea{.x = info->x, .y = info->y, .size = {info->width, info->height}};
  }
  XRRFreeCrtcInfo(info);
  return area;
}

std::optional<MonitorArea> randr_area(Display* display, Window root) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  // A server with a broken RandR must not take the process down with an X error.
  ErrorTrap trap(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (!resources) return std::nullopt;
  std::optional<MonitorArea> area;
  if (RROutput primary = XRRGetOutputPrimary(display, root); primary != 0) {
    if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, primary)) {
      area = crtc_area(display, resources, output->crtc);
      XRRFreeOutputInfo(output);
    }
  }
  for (int i = 0; !area && i < resources->ncrtc; ++i) area = crtc_area(display, resources, resources->crtcs[i]);
  XRRFreeScreenResources(resources);
  if (trap.sync_and_take()) return std::nullopt;
  return area;
}

}  // namespace

MonitorArea monitor_area(Display* display) {
  const Window root = DefaultRootWindow(display);
  const int screen = DefaultScreen(display);
  const auto root_width = static_cast<std::uint32_t>(DisplayWidth(display, screen));
  const auto root_height = static_cast<std::uint32_t>(DisplayHeight(display, screen));
  if (auto area = randr_area(display, root)) {
    // A CRTC reaching past the root window (a resize in flight) is cut to it, so a
    // capture of the area never asks for pixels that are not there.
    if (area->x >= 0 && area->y >= 0 && static_cast<std::uint32_t>(area->x) < root_width &&
        static_cast<std::uint32_t>(area->y) < root_height) {
      area->size.width = std::min(area->size.width, root_width - static_cast<std::uint32_t>(area->x));
      area->size.height = std::min(area->size.height, root_height - static_cast<std::uint32_t>(area->y));
      return *area;
    }
  }
  return MonitorArea{.x = 0, .y = 0, .size = {root_width, root_height}};
}

std::optional<MonitorArea> primary_monitor() {
  auto connection = Connection::open();
  if (!connection) return std::nullopt;
  return monitor_area((*connection)->display());
}

bool display_is_xwayland() {
  auto connection = Connection::open();
  if (!connection) return false;
  Display* display = (*connection)->display();
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(display, "XWAYLAND", &opcode, &event, &error) != 0) return true;
  // Xwayland before 23.1 (Debian 12 has 22.1) has no such extension, but names its
  // outputs XWAYLAND0, XWAYLAND1, ...
  if (!XRRQueryExtension(display, &event, &error)) return false;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, (*connection)->root());
  if (!resources) return false;
  bool xwayland = false;
  for (int i = 0; i < resources->noutput && !xwayland; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
    if (!output) continue;
    xwayland = std::string_view(output->name, static_cast<std::size_t>(output->nameLen)).starts_with("XWAYLAND");
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(resources);
  return xwayland;
}

}  // namespace zelbra::platform::x11
