#include "platform/linux/base/opener_linux.hpp"

#include <glib.h>

namespace zelbra::platform {

Result<void> XdgOpener::open(std::string_view target) {
  std::string arg(target);
  gchar* argv[] = {program_.data(), arg.data(), nullptr};
  GError* error = nullptr;
  // No G_SPAWN_DO_NOT_REAP_CHILD: GLib reaps the child itself, so we need not wait.
  const gboolean started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                         nullptr, &error);
  if (!started) {
    std::string text = error ? error->message : "cannot start " + program_;
    g_clear_error(&error);
    return fail(std::move(text));
  }
  return {};
}

}  // namespace zelbra::platform
