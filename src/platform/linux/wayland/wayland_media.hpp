// The Wayland adapters of the media interfaces. On Wayland a program sees neither the
// screen nor the input devices: both come from the desktop portal, in one session per
// control session that the student grants in the desktop's own dialog. The capturer
// opens that session when sharing starts and closes it when sharing stops; the input
// synthesizer and the pointer source use whichever session is open.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "media/clipboard.hpp"
#include "media/input_synthesizer.hpp"
#include "media/pointer_source.hpp"
#include "media/screen_capturer.hpp"
#include "util/result.hpp"

namespace zelbra::platform::wayland {

// What the capturer, the synthesizer and the pointer source of one desktop share.
class DesktopLink;

// One per app: every adapter below is created on the same link.
std::shared_ptr<DesktopLink> create_desktop_link();

std::unique_ptr<media::ScreenCapturer> create_screen_capturer(std::shared_ptr<DesktopLink> link);
std::unique_ptr<media::InputSynthesizer> create_input_synthesizer(std::shared_ptr<DesktopLink> link);
std::unique_ptr<media::PointerSource> create_pointer_source(std::shared_ptr<DesktopLink> link);

// Whether this desktop's portal can share the screen with remote control, and whether
// it can remember the student's grant; none when it cannot be asked.
struct PortalSupport {
  bool remote_desktop = false;
  bool remembers_grant = false;
  bool clipboard = false;
};
std::optional<PortalSupport> portal_support();

}  // namespace zelbra::platform::wayland
