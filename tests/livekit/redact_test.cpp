// Texts from the LiveKit library on their way into our log or an error: room tokens
// are cut, everything else stays as it was.
#include <gtest/gtest.h>

#include "livekit/ffi/ffi_client.hpp"

namespace zelbra::livekit {
namespace {

TEST(RedactSecrets, TokensAreCutAndTheRestIsKept) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJvbGEifQ.c2lnbmF0dXJlLWJ5dGVz";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"connection refused (os error 111)", "connection refused (os error 111)"},
      {"token " + jwt + " refused", "token eyJhbGci… refused"},
      {"ConnectRequest { url: \"ws://h\", token: \"" + jwt + "\" }", "ConnectRequest { url: \"ws://h\", token: \"eyJhbGci…\" }"},
      {"ws://h/rtc?sdk=cpp&access_token=abc.def-ghi_jkl&auto=1", "ws://h/rtc?sdk=cpp&access_token=abc.def-…&auto=1"},
      {"access_token=short", "access_token=short…"},
      {jwt + " " + jwt, "eyJhbGci… eyJhbGci…"},
      {"eyJ alone is no token", "eyJ alone is no token"},
      {"zażółć gęślą jaźń", "zażółć gęślą jaźń"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelbra::livekit
