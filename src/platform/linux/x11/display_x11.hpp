// Which part of the X screen is "the display" the lesson sees. For the X11 adapters'
// .cpp files only (Xlib header).
#pragma once

#include <X11/Xlib.h>

#include "platform/linux/x11/x11_media.hpp"

namespace zelbra::platform::x11 {

// The primary monitor's area on this connection: XRandR's primary output, else the first
// active CRTC, else the whole root window.
MonitorArea monitor_area(Display* display);

}  // namespace zelbra::platform::x11
