// Which lesson-room addresses may carry the room token. The token rides in the
// connection's first request, so an unencrypted connection hands it to anyone on the
// path: only wss:// goes anywhere, plain ws:// only to this computer.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace zelbra::net {

// wss:// to any host; ws:// to a loopback host (127.0.0.0/8, ::1, "localhost"), or to
// any host when `plain_anywhere` (a development build reaching its test server in a
// private network). Anything else fails with ErrorKind::Malformed; the text shows at
// most the scheme and the host, never a path or query (where a token could sit).
Result<void> check_room_url(std::string_view url, bool plain_anywhere);

// The rule as this build applies it: development builds (ZELBRA_DEVELOPMENT_SETTINGS)
// reach the development stack's server at ws://10.77.0.2:7880; release builds do not.
Result<void> check_room_url(std::string_view url);

}  // namespace zelbra::net
