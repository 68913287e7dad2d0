// The user must sign in again: "session_expired", "token_rejected" or "device_revoked".
#pragma once

#include <string>

namespace zelbra::auth {

struct ReauthRequired {
  std::string reason;
};

}  // namespace zelbra::auth
