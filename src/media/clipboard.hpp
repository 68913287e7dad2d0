// The desktop's clipboard as text: read by the clipboard stream, written by the
// controller's "clipboard" paste.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace zelbra::media {

// Contract:
// - Calls block (a round trip to the clipboard's owner, bounded by a timeout of about a
//   second), so callers keep them off the io thread: the clipboard stream on the
//   blocking pool, the injector on its own thread. Any thread; one call at a time per
//   object is not required.
// - Clipboard contents are never logged, nor put into error texts.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's text (UTF-8); none when it holds no text. Fails when it cannot be
  // read (no owner answering in time, a display that went away).
  virtual Result<std::optional<std::string>> read_text() = 0;
  // Takes ownership of the clipboard with this text (UTF-8). The text stays available
  // to other programs while the app runs; the previous contents are not kept.
  virtual Result<void> write_text(std::string text) = 0;
};

}  // namespace zelbra::media
