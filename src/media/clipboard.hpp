// The desktop's clipboard as text: read by the clipboard stream, written by the
// controller's paste.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace zelbra::media {

// Contract:
// - `read_text` and `write_text` are awaited on the io thread. The adapter does the
//   work where the toolkit allows it (GTK: the UI thread only) and resumes the caller
//   on its own executor.
// - `change_count` may be called from any thread and never waits.
// - Clipboard contents are never logged, nor put into error texts.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's text; none when it holds no text. Fails when it cannot be read.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> read_text() = 0;
  // Takes ownership of the clipboard with this text (UTF-8). The text stays available
  // to other programs while the app runs; the previous contents are not kept.
  virtual boost::asio::awaitable<Result<void>> write_text(std::string text) = 0;
  // Grows by at least one whenever the clipboard's owner or contents change, including
  // our own writes; a poller that sees the same count can skip the read.
  virtual std::uint64_t change_count() const = 0;
};

}  // namespace zelbra::media
