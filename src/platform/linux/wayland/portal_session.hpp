// One remote-desktop session of the desktop portal (org.freedesktop.portal.RemoteDesktop
// with a ScreenCast source on it): the student picks the screen and allows remote
// interaction in the desktop's own dialog, then the screen comes from PipeWire and
// input goes back through the portal. No GLib type in this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "media/geometry.hpp"
#include "util/result.hpp"

namespace zelbra::platform::wayland {

// The versions of the portal's interfaces on this desktop; 0 where an interface is
// missing. Version 2 of RemoteDesktop can remember the student's grant.
struct PortalVersions {
  std::uint32_t remote_desktop = 0;
  std::uint32_t screen_cast = 0;
  std::uint32_t clipboard = 0;
};

// Asks the session bus. Fails with `ErrorKind::Unavailable` when there is no session bus
// or no portal on it.
Result<PortalVersions> query_portal_versions();

// What the student granted in the dialog.
struct PortalGrant {
  std::uint32_t node_id = 0;
  media::FrameSize size;
  bool keyboard = false;
  bool pointer = false;
};

// The dialog was cancelled: the student said no in the desktop's own words. Carried in
// the failure's text so callers can tell it from a fault.
inline constexpr std::string_view kDialogCancelled = "the desktop's share dialog was cancelled";

// Evdev button and key codes, and the axis numbers of `NotifyPointerAxisDiscrete`.
enum class PortalAxis : std::uint32_t { Vertical = 0, Horizontal = 1 };

// Contract:
// - `open` runs the whole flow (create, select keyboard and pointer, select one monitor
//   with the cursor as metadata, start, open the PipeWire remote) and blocks until the
//   student answers the desktop's dialog. A stop request closes the dialog and ends it
//   with `ErrorKind::Cancelled`. Cancelling the dialog fails with `kDialogCancelled`
//   (kind `Cancelled` as well). Missing portal or interfaces: `ErrorKind::Unavailable`.
// - Input calls wait for the portal's reply, so they keep their order (the portal does
//   not order calls sent without waiting), and may come from any one thread at a time.
// - `close` ends the session at once (the desktop's sharing indicator goes away); later
//   calls fail. The destructor closes.
class PortalSession {
 public:
  static Result<std::unique_ptr<PortalSession>> open(std::stop_token stop);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const PortalGrant& grant() const;
  // The PipeWire remote's file descriptor, once: the caller owns it then.
  int take_pipewire_fd();

  Result<void> move_pointer(double x, double y);
  // Relative, in pixels: (0, 0) wakes the desktop's virtual pointer without moving it.
  Result<void> move_pointer_by(double dx, double dy);
  Result<void> pointer_button(std::int32_t evdev_button, bool pressed);
  Result<void> scroll_discrete(PortalAxis axis, std::int32_t steps);
  Result<void> key_code(std::int32_t evdev_key, bool pressed);
  Result<void> key_sym(std::uint32_t keysym, bool pressed);

  void close();
  bool closed() const;

  class Impl;

 private:
  explicit PortalSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelbra::platform::wayland
