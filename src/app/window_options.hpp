// The windows the application shows, described independently of the toolkit.
#pragma once

#include <string>

namespace zelbra {

struct WindowOptions {
  std::string label;
  std::string page;  // relative to the page origin, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool always_on_top = false;
  bool decorated = true;
  bool focus = true;
};

inline WindowOptions main_window_options() {
  return WindowOptions{.label = "main",
                    .page = "index.html",
                    .title = "zelbra",
                    .width = 460,
                    .height = 640,
                    .min_width = 400,
                    .min_height = 520};
}

}  // namespace zelbra
