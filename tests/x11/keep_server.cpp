// Holds one connection for the whole run: Xvfb resets whenever its last client leaves,
// and refuses connections while it does, which would fail the next test's set-up.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

namespace {

class KeepServerUp : public ::testing::Environment {
 public:
  void SetUp() override { display_ = XOpenDisplay(nullptr); }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

 private:
  Display* display_ = nullptr;
};

[[maybe_unused]] const auto* const keep_server_up = ::testing::AddGlobalTestEnvironment(new KeepServerUp);

}  // namespace
