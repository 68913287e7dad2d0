// The X11 adapters of the media interfaces. No X11 header here: Xlib's macros break
// Boost and GTK headers, so only the adapters' own files include it.
#pragma once

#include <memory>
#include <optional>

#include "media/clipboard.hpp"
#include "media/geometry.hpp"
#include "media/input_synthesizer.hpp"
#include "media/local_input.hpp"
#include "media/pointer_source.hpp"
#include "media/screen_capturer.hpp"
#include "util/result.hpp"

namespace zelbra::platform::x11 {

// Makes Xlib safe for connections used from several threads. Call first thing in main,
// before the GUI toolkit or anything else touches X.
void init_threads();

// Puts the app's X error handler in place (see ErrorTrap). Call on the GUI thread right
// after the toolkit opened its display: GDK saves the handler current when it pushes an
// error trap of its own and puts it back when it pops it, so the one current then must
// be ours, or GDK keeps putting back its own, which ends the process on any X error
// outside its traps (a request for a window another client has just destroyed).
void install_error_handler();

// Each adapter opens a connection of its own to $DISPLAY, so capture, injection,
// pointer reads and the clipboard's owner never queue behind each other. Creation
// fails with `ErrorKind::Unavailable` when there is no display or the extension it
// needs (XShm falls back to plain XGetImage instead).
Result<std::unique_ptr<media::ScreenCapturer>> create_screen_capturer();
Result<std::unique_ptr<media::InputSynthesizer>> create_input_synthesizer();
Result<std::unique_ptr<media::PointerSource>> create_pointer_source();
Result<std::unique_ptr<media::Clipboard>> create_clipboard();
// Needs XInput 2.0 or later.
Result<std::unique_ptr<media::LocalInputWatch>> create_local_input_watch();

// The primary monitor's area: XRandR's primary output, else the first active CRTC,
// else the whole root window. None when there is no display. Capture, injection and
// the pointer all use this area, so their pixels agree.
struct MonitorArea {
  std::int32_t x = 0, y = 0;
  media::FrameSize size;
  friend bool operator==(const MonitorArea&, const MonitorArea&) = default;
};
std::optional<MonitorArea> primary_monitor();

// True when $DISPLAY is XWayland: a Wayland desktop's X server, whose root window shows
// only X clients (black elsewhere) and whose XTest reaches X clients only.
bool display_is_xwayland();

}  // namespace zelbra::platform::x11
