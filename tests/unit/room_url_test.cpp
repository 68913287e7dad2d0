/*
 * Checks check_room_url, which decides whether an address may be used for a connection that
 * carries the room token. Encrypted addresses pass, plain ones pass for loopback hosts, and the
 * plain_anywhere flag extends that to other hosts; the checks of scheme, host and syntax hold with
 * or without the flag. A refusal is an error whose text gives the reason, and the second test
 * makes sure that text repeats no piece of a token.
 */
#include "net/room_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelbra::net {
namespace {

// The room token must never cross the network in clear text.
TEST(RoomUrl, OnlyEncryptedOrLocalAddressesCarryTheToken) {
  struct Case {
    std::string url;
    bool plain_anywhere;
    bool allowed;
    std::string error;  // a part of the expected text when refused
  };
  const Case cases[] = {
      {"wss://lk.zelbra.app", false, true, ""},
      {"wss://lk.zelbra.app:7443/rtc?x=1", false, true, ""},
      {"WSS://LK.zelbra.app", false, true, ""},
      {"wss://10.0.0.5:7880", false, true, ""},
      {"ws://127.0.0.1:7880", false, true, ""},
      {"ws://127.8.9.10", false, true, ""},
      {"ws://localhost:7880", false, true, ""},
      {"ws://LocalHost:7880", false, true, ""},
      {"ws://[::1]:7880", false, true, ""},
      {"ws://10.77.0.2:7880", false, false, "unencrypted room address ws://10.77.0.2:7880"},
      {"ws://lk.zelbra.app", false, false, "unencrypted room address ws://lk.zelbra.app"},
      {"ws://128.0.0.1", false, false, "unencrypted"},
      {"ws://[::2]:7880", false, false, "unencrypted room address ws://[::2]:7880"},
      {"ws://[::ffff:10.0.0.1]", false, false, "unencrypted"},
      {"ws://localhost.zelbra.app", false, false, "unencrypted"},
      {"ws://127.0.0.1.zelbra.app", false, false, "not a URL"},
      {"ws://127.0.0.1.zelbra.app:7880/rtc", false, false, "not a URL"},
      {"ws://127.0.0.1:7880x/", false, false, "not a URL"},
      {"ws://[::1]x/", false, false, "not a URL"},
      {"ws://localhost.", false, true, ""},
      // A development build reaches its test server in a private network.
      {"ws://10.77.0.2:7880", true, true, ""},
      {"ws://lk.zelbra.app", true, true, ""},
      // Other schemes and non-addresses, whatever the build.
      {"http://lk.zelbra.app", true, false, "must start with wss:// (not http://)"},
      {"https://lk.zelbra.app", false, false, "must start with wss:// (not https://)"},
      {"livekit://lk.zelbra.app", true, false, "must start with wss://"},
      {"wss:lk.zelbra.app", false, false, "has no host"},
      {"wss://", false, false, "has no host"},
      {"lk.zelbra.app:7880", false, false, "must start with wss://"},
      {"garbage", false, false, "not a URL"},
      {"ws://bad host", true, false, "not a URL"},
      {"", false, false, "is empty"},
      {"", true, false, "is empty"},
  };
  for (const auto& c : cases) {
    // Some addresses appear twice with different flags, so the trace has to tell the rows apart.
    SCOPED_TRACE(c.url + (c.plain_anywhere ? " (development)" : ""));
    auto checked = check_room_url(c.url, c.plain_anywhere);
    EXPECT_EQ(checked.ok(), c.allowed);
    if (!checked) {
      EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
      EXPECT_EQ(checked.kind(), ErrorKind::Malformed);
    }
  }
}

TEST(RoomUrl, ARefusalNeverQuotesWhatCouldHoldTheToken) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.c2lnbmF0dXJl";
  // The token stands in turn in the query, the password, the path, the scheme and the host.
  // Refusals normally quote the scheme or the plain address, as the table above shows, so those
  // quotes must leave out the parts that came from a token.
  const std::string urls[] = {
      "ws://10.77.0.2:7880/rtc?access_token=" + token,
      "ws://user:" + token + "@10.77.0.2:7880/",
      "ws://10.77.0.2:7880/" + token,
      "http://lk.zelbra.app/?access_token=" + token,
      "eyJhbGciOiJIUzI1NiJ9://x",
      token,
      "ws://" + token + " /",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto checked = check_room_url(url, false);
    ASSERT_FALSE(checked.ok());
    // Two pieces of the token are searched for separately, so a message that quotes just a
    // shortened token fails too.
    EXPECT_EQ(checked.error().find("eyJhbGci"), std::string::npos) << checked.error();
    EXPECT_EQ(checked.error().find("c2VjcmV0"), std::string::npos) << checked.error();
  }
}

}  // namespace
}  // namespace zelbra::net
