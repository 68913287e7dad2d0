// A screen cast straight from mutter's own D-Bus API, so tests get a PipeWire stream of
// the screen without the desktop portal's dialog. Test-only: the product always asks
// through the portal. The cast belongs to a remote-desktop session, whose virtual pointer
// moves the pointer: a headless mutter has no pointer of its own, so without one the
// stream carries no pointer at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/geometry.hpp"
#include "util/result.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace zelbra::testing::wayland {

class MutterScreenCast {
 public:
  // Records the primary monitor with the pointer as stream metadata and waits until
  // mutter names the stream's PipeWire node. Needs the session bus of a running mutter.
  static Result<std::unique_ptr<MutterScreenCast>> start();
  // Stops the cast if it still runs.
  ~MutterScreenCast();
  MutterScreenCast(const MutterScreenCast&) = delete;
  MutterScreenCast& operator=(const MutterScreenCast&) = delete;

  std::uint32_t node_id() const { return node_id_; }
  // The monitor's size as mutter describes the stream: in the compositor's coordinates,
  // which are the stream's pixels on the headless monitor (scale 1).
  media::FrameSize size() const { return size_; }
  // Moves the pointer to (x, y) in the stream's pixels.
  Result<void> move_pointer(double x, double y);
  // Ends the cast the way the desktop does when the user stops sharing.
  Result<void> stop();

 private:
  MutterScreenCast(GDBusConnection* bus, std::string remote_desktop_path)
      : bus_(bus), remote_desktop_path_(std::move(remote_desktop_path)) {}

  // A private connection: mutter ends the cast when its owner leaves the bus, so a
  // crashed test cannot leave one running.
  GDBusConnection* bus_;
  std::string remote_desktop_path_;
  std::string stream_path_;
  std::uint32_t node_id_ = 0;
  media::FrameSize size_;
  bool stopped_ = false;
};

// A new connection to the session's PipeWire daemon ($XDG_RUNTIME_DIR/pipewire-0),
// standing in for the remote the portal opens; the caller owns the descriptor.
Result<int> connect_pipewire();

}  // namespace zelbra::testing::wayland
