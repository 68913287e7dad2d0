// A clipboard held in memory. Tests set `text` as another program would, or make the
// next reads or writes fail; `writes` records what was written.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/clipboard.hpp"

namespace zelbra::testing {

class FakeClipboard final : public media::Clipboard {
 public:
  Result<std::optional<std::string>> read_text() override {
    std::lock_guard lock(mutex);
    ++reads;
    if (read_failure) return fail(*read_failure);
    return text;
  }
  Result<void> write_text(std::string value) override {
    std::lock_guard lock(mutex);
    if (write_failure) return fail(*write_failure);
    writes.push_back(value);
    text = std::move(value);
    return {};
  }

  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
  // For tests that change it while a stream reads on another thread.
  void fail_reads(std::optional<std::string> failure) {
    std::lock_guard lock(mutex);
    read_failure = std::move(failure);
  }
  int read_count() {
    std::lock_guard lock(mutex);
    return reads;
  }

  std::mutex mutex;
  std::optional<std::string> text;
  std::optional<std::string> read_failure;   // every read fails with this while set
  std::optional<std::string> write_failure;  // every write fails with this while set
  std::vector<std::string> writes;
  int reads = 0;
};

}  // namespace zelbra::testing
