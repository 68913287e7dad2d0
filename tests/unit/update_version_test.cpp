/*
 * Checks how version texts are parsed, ordered and asked about for newness. One table drives
 * parse_version and compare_versions in both directions, a list of malformed texts must fail with
 * a readable message, and is_newer is given raw text, so its result can be a failure as well as an
 * answer. The tests share no state.
 */
#include <gtest/gtest.h>

#include "update/version.hpp"

namespace zelbra::update {
namespace {

TEST(UpdateVersion, OrderingTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of compare(a, b)
  };
  const Case cases[] = {
      {"0.1.18", "0.1.18", 0},
      {"0.1.19", "0.1.18", 1},
      {"0.1.18", "0.1.19", -1},
      {"0.2.0", "0.1.99", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.1.10", "0.1.9", 1},  // numbers, not text
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric before alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.1", "1.0.0+build.2", 0},  // build metadata is ignored
      {"1.0.0-rc.1+x", "1.0.0-rc.1", 0},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a.ok()) << c.a << ": " << a.error();
    ASSERT_TRUE(b.ok()) << c.b << ": " << b.error();
    const int got = compare_versions(*a, *b);
    // Only the sign counts, so any magnitude will do: 5 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also tests its mirror image; an equal
    // pair stays 0.
    const int back = compare_versions(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(UpdateVersion, InvalidVersionsAreRefused) {
  const char* invalid[] = {
      "",        "1",        "1.2",        "1.2.3.4",      "v1.2.3",        "01.2.3",
      "1.02.3",  "1.2.03",   "1.2.x",      "1.2.3-",       "1.2.3-a..b",    "1.2.3-01",
      "1.2.3+",  "1.2.3+a_b", " 1.2.3",    "1.2.3 ",       "-1.2.3",        "1.2.3-é",
      "18446744073709551616.0.0",  // does not fit
  };
  for (const char* text : invalid) {
    auto parsed = parse_version(text);
    EXPECT_FALSE(parsed.ok()) << '"' << text << "\" was accepted";
    // EXPECT_FALSE lets the loop go on, so a wrongly accepted text has to be kept away from
    // error().
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().find("invalid version"), std::string::npos) << parsed.error();
    }
  }
  // A manifest's version of any length is quoted in a line's worth.
  auto long_one = parse_version("1.2." + std::string(10000, 'x'));
  ASSERT_FALSE(long_one.ok());
  EXPECT_LT(long_one.error().size(), 200u) << long_one.error();
  // The quote keeps 64 characters, the four of "1.2." and 60 x's, before the ellipsis; the reason
  // follows the colon.
  EXPECT_TRUE(long_one.error().starts_with("invalid version \"1.2." + std::string(60, 'x') + "…\": ")) << long_one.error();
}

TEST(UpdateVersion, IsNewerAnswersOrNamesTheBadVersion) {
  EXPECT_TRUE(*is_newer("0.1.19", "0.1.18"));
  EXPECT_FALSE(*is_newer("0.1.18", "0.1.18"));
  EXPECT_FALSE(*is_newer("0.1.17", "0.1.18"));
  // A pre-release sorts below its release, so a candidate is no update for someone who has the
  // final version.
  EXPECT_FALSE(*is_newer("0.1.19-rc.1", "0.1.19"));
  auto bad = is_newer("latest", "0.1.18");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("\"latest\""), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace zelbra::update
