// Records what would have been opened instead of starting a program.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace zelbra::testing {

class FakeOpener final : public platform::Opener {
 public:
  Result<void> open(std::string_view target) override {
    std::lock_guard lock(mutex_);
    if (failure) return fail(*failure);
    opened.emplace_back(target);
    return {};
  }
  std::optional<std::string> failure;
  std::vector<std::string> opened;

 private:
  std::mutex mutex_;
};

}  // namespace zelbra::testing
