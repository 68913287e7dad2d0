// A platform factory for tests: every object is a public member the test sets, and
// each media creator hands out the next object queued for it, else fails as a
// platform without that adapter does.
#pragma once

#include <deque>
#include <mutex>

#include "platform/platform.hpp"

namespace zelbra::testing {

class FakePlatform final : public platform::Platform {
 public:
  const platform::AppPaths& paths() const override { return app_paths; }
  std::shared_ptr<platform::Opener> opener() override { return opener_object; }
  std::shared_ptr<platform::SecretStore> secret_store() override { return secret_store_object; }
  std::shared_ptr<platform::Restarter> restarter() override { return restarter_object; }

  std::string computer_name() override { return name; }
  std::string platform_name() const override { return "linux"; }
  std::optional<std::string> display_server() const override { return display; }
  std::string update_platform_key() const override { return platform_key; }
  Result<std::filesystem::path> running_executable() const override {
    if (!executable) return fail("the running program's path is unknown");
    return *executable;
  }

  Result<std::unique_ptr<media::ScreenCapturer>> create_screen_capturer() override {
    return take(capturers, "screen capture");
  }
  Result<std::unique_ptr<media::InputSynthesizer>> create_input_synthesizer() override {
    return take(synthesizers, "input injection");
  }
  Result<std::unique_ptr<media::PointerSource>> create_pointer_source() override {
    return take(pointer_sources, "the pointer source");
  }
  Result<std::unique_ptr<media::Clipboard>> create_clipboard() override { return take(clipboards, "the clipboard"); }
  Result<std::unique_ptr<media::Room>> create_room() override { return take(rooms, "the media room"); }
  Result<std::unique_ptr<media::LocalInputWatch>> create_local_input_watch() override {
    return take(local_input_watches, "watching local input");
  }

  platform::AppPaths app_paths;
  std::shared_ptr<platform::Opener> opener_object;
  std::shared_ptr<platform::SecretStore> secret_store_object;
  std::shared_ptr<platform::Restarter> restarter_object;
  std::string name = "zelbra-test";
  std::optional<std::string> display;
  std::string platform_key = "linux-x86_64";
  std::optional<std::filesystem::path> executable;  // none: the path is unknown

  // Fill before the code under test asks; guarded, since creators run on any thread.
  std::deque<std::unique_ptr<media::ScreenCapturer>> capturers;
  std::deque<std::unique_ptr<media::InputSynthesizer>> synthesizers;
  std::deque<std::unique_ptr<media::PointerSource>> pointer_sources;
  std::deque<std::unique_ptr<media::Clipboard>> clipboards;
  std::deque<std::unique_ptr<media::Room>> rooms;
  std::deque<std::unique_ptr<media::LocalInputWatch>> local_input_watches;

 private:
  template <class T>
  Result<std::unique_ptr<T>> take(std::deque<std::unique_ptr<T>>& queue, std::string_view what) {
    std::lock_guard lock(mutex_);
    if (queue.empty()) return platform::not_available_yet(what);
    auto next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  std::mutex mutex_;
};

}  // namespace zelbra::testing
