// The screen as the desktop portal hands it out: a PipeWire video stream on a remote the
// portal opened for us. Frames come in shared memory in one of the 32-bit RGB formats;
// the pointer is not in the picture but in each buffer's cursor metadata.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/geometry.hpp"
#include "media/pointer_source.hpp"
#include "media/screen_capturer.hpp"
#include "util/result.hpp"

namespace zelbra::platform::wayland {

// What one buffer's cursor metadata said. Mutter sends a position with every frame and
// the image only when it changes.
struct CursorMeta {
  // In pixels of the stream; none when the pointer is off the shared screen.
  std::optional<media::PixelPoint> position;
  // With `hash` filled in, in the same form the X11 pointer source gives.
  std::optional<media::PointerImage> image;
};

struct PipeWireCallbacks {
  // A new frame: BGRA, tightly packed, every pixel opaque, owned by the frame.
  std::function<void(media::CapturedFrame)> frame;
  std::function<void(const CursorMeta&)> cursor;
  // The stream failed or the compositor ended it (the student stopped sharing from the
  // desktop, the monitor went away). Called once; no frame follows.
  std::function<void(std::string reason)> ended;
};

// Contract:
// - `open` takes ownership of `pipewire_fd` (from the portal's `OpenPipeWireRemote`),
//   connects to `node_id` and returns at once; frames follow on PipeWire's own thread,
//   where the callbacks run. They must be cheap and must not destroy the stream.
// - Fails with `ErrorKind::Unavailable` when PipeWire cannot be used (the fd is not a
//   PipeWire remote, the library is missing).
// - Destroying it stops the thread and disconnects; no callback runs after that.
class PipeWireStream {
 public:
  static Result<std::unique_ptr<PipeWireStream>> open(int pipewire_fd, std::uint32_t node_id,
                                                      PipeWireCallbacks callbacks);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // The size the stream negotiated; none before the format is known.
  std::optional<media::FrameSize> size() const;

  class Impl;

 private:
  explicit PipeWireStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelbra::platform::wayland
