// The overlay bar's page is to show that this controller has control.
#pragma once

#include <string>

namespace zelbra::overlay {

struct ShowOverlay {
  std::string controller_name;
};

}  // namespace zelbra::overlay
