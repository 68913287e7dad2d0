#include "runtime/runtime.hpp"

#include "logging/log.hpp"

namespace zelbra {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::runtime";
}

Runtime::Runtime() : work_(ctx_.get_executor()) {
  thread_ = std::thread([this] {
    // A handler that throws must not take the whole application down.
    for (;;) {
      try {
        ctx_.run();
        return;
      } catch (const std::exception& e) {
        log::error(kTarget, "uncaught exception in runtime task", {log::field("error", e.what())});
      }
    }
  });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zelbra
