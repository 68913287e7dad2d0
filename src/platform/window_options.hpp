// The windows the application shows, described independently of the toolkit.
#pragma once

#include <optional>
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
  bool focus = true;           // takes the keyboard focus when it opens
  bool focus_on_map = true;    // false: appears without taking the focus from other programs
  bool skip_taskbar = false;   // not listed in the task bar or pager
  // A bar across the top of the monitor's work area: the width is the work area's,
  // the position its top left corner; `height` is the bar's height. It is a dock that
  // reserves its strip, so maximised windows of other programs start below it.
  bool top_bar = false;
  // While remote control is on, input synthesised through XTest (the controller's)
  // never reaches this window: the student alone answers and changes settings here.
  bool local_input_only = false;
  struct Position {
    int x = 0;
    int y = 0;
  };
  std::optional<Position> position;  // none: the window manager places it
};

inline WindowOptions main_window_options() {
  return WindowOptions{.label = "main",
                    .page = "index.html",
                    .title = "zelbra",
                    .width = 460,
                    .height = 640,
                    .min_width = 400,
                    .min_height = 520,
                    .local_input_only = true};
}

}  // namespace zelbra
