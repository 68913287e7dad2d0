#pragma once

#include <string>

#include "platform/opener.hpp"

namespace zelbra::platform {

// Runs xdg-open (or another program, for tests) with the target as its only argument.
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Result<void> open(std::string_view target) override;

 private:
  std::string program_;
};

}  // namespace zelbra::platform
