// What the consent manager announces as control is asked for, given and ended.
#pragma once

#include <string>

#include "coordinator/server_msg.hpp"

namespace zelbra::consent {

// A control request awaits the student's answer; the timeout is the effective one.
struct RequestPending {
  coordinator::ControlRequest request;
};

// The student granted control and the back end confirmed it.
struct Granted {
  std::string control_session_id;
  std::string controller_name;
  std::string session_id;
};

// The student refused, or the request timed out.
struct Denied {
  std::string request_id;
  bool timed_out = false;
};

// Control ended, for this reason.
struct Revoked {
  std::string reason;
};

// The screen track was published (true) or unpublished (false).
struct ScreenSharing {
  bool sharing = false;
};

}  // namespace zelbra::consent
