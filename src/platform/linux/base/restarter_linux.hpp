// Restart by exec: the process keeps its id and its arguments and runs the new
// program. Hooks run first to release what the new copy must be able to take (the
// single-instance lock).
#pragma once

#include <functional>

#include "platform/restarter.hpp"

namespace zelbra::platform {

class ExecRestarter final : public Restarter {
 public:
  explicit ExecRestarter(std::function<void()> before_exec) : before_exec_(std::move(before_exec)) {}
  Result<void> restart(const std::filesystem::path& program) override;

 private:
  std::function<void()> before_exec_;
};

}  // namespace zelbra::platform
