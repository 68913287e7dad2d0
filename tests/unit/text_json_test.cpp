/*
 * Tests the helpers that cut, check, repair and redact text, and the strict reader and the writer
 * for JSON. Most tests are tables of inputs and expected results with no shared state. Lengths are
 * given in bytes, yet a cut must fall between UTF-8 characters. The reader refuses repeated keys,
 * text after the document and numbers beyond the range of a double, and both directions keep the
 * order of the keys.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace zelbra {
namespace {

TEST(TextCut, CutsOnCharacterBoundaryAndMarksTheCut) {
  struct Case {
    std::string input;
    std::size_t max;
    std::string expected;
  };
  // The limit covers the kept bytes and the mark comes on top. Each € has three bytes, so a limit
  // of 4 falls inside the second and one € stays.
  const Case cases[] = {
      {"short", 256, "short"},
      {std::string(256, 'a'), 256, std::string(256, 'a')},
      {std::string(257, 'a'), 256, std::string(256, 'a') + "…"},
      // "ż" is two bytes: a cut inside it steps back to the character's start.
      {"abż", 3, "ab…"},
      {"abż", 4, "abż"},
      {"€€", 4, "€…"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::cut(c.input, c.max), c.expected) << c.input << " / " << c.max;
  }
}

TEST(TextUtf8, ValidatesAndRepairs) {
  struct Case {
    std::string input;
    bool valid;
    std::string repaired;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Each ill-formed piece gets one mark: E2 82 is a proper beginning and counts once, while ED A0
  // 80 fails at its second byte, so all three bytes are marked singly. The split literal keeps the
  // b out of the hex escape.
  const Case cases[] = {
      {"zażółć", true, "zażółć"},
      {"a\xFF" "b", false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                 // overlong
      {"\xED\xA0\x80", false, fffd + fffd + fffd},      // surrogate
      {"\xE2\x82", false, fffd},                        // truncated 3-byte sequence
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"😀", true, "😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(text::to_utf8_lossy(c.input), c.repaired) << c.input;
  }
}

TEST(TextRedact, KeepsEightCharactersAtMost) {
  EXPECT_EQ(text::redact("eyJhbGciOiJSUzI1NiIsInR5cCI"), "eyJhbGci…");
  EXPECT_EQ(text::redact("12345678"), "1234…");  // never the whole secret
  EXPECT_EQ(text::redact(""), "…");
}

TEST(StrictJson, RejectsWhatLenientParsersAccept) {
  struct Case {
    std::string input;
    std::string error_part;  // empty: must parse
  };
  // Too large and too small are treated differently: 1e400 is beyond the largest double, about
  // 1.8e308, while -2.5e-400 merely rounds to zero and is accepted.
  const Case cases[] = {
      {R"({"type":"ping"})", ""},
      {R"(  [1, {"a": null}]  )", ""},
      {R"({"type":"a","type":"b"})", "duplicate field `type`"},
      {R"({"outer":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"([{"x":1},{"x":2,"y":{"z":[{"w":1,"w":1}]}}])", "duplicate field `w`"},
      {R"({"":1,"":2})", "duplicate field ``"},
      // The key is the sender's text: quoted cut.
      {R"({")" + std::string(1000, 'k') + R"(":1,")" + std::string(1000, 'k') + R"(":2})",
       "duplicate field `" + std::string(64, 'k') + "…`"},
      {R"({"a":1} x)", "trailing characters"},
      {R"({"a":1}{"a":2})", "trailing characters"},
      {R"({"a":)", "invalid JSON"},
      // Past the double range: would be written back as "-Infinity", which is not JSON.
      {R"({"x":-444.4e4414})", "number out of range"},
      {"[1e400]", "number out of range"},
      {"[1e300, -2.5e-400]", ""},
      {"", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse_strict(c.input);
    if (c.error_part.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.input << ": " << (parsed ? "" : parsed.error());
    } else {
      // An ASSERT, because error() is read next; it ends the table at the first input that is
      // wrongly accepted.
      ASSERT_FALSE(parsed.ok()) << c.input;
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
  }
}

TEST(StrictJson, SameKeyInSiblingObjectsIsFine) {
  // Keys are compared within one object, so a set of names kept for the whole document would
  // wrongly refuse these.
  EXPECT_TRUE(json::parse_strict(R"([{"id":1},{"id":2}])").ok());
  EXPECT_TRUE(json::parse_strict(R"({"a":{"id":1},"b":{"id":2}})").ok());
}

TEST(StrictJson, WritingKeepsInsertionOrder) {
  boost::json::object object;
  object["zeta"] = 1;
  object["alpha"] = nullptr;
  object["mid"] = "x";
  // Sorted keys would come out as alpha, mid, zeta.
  EXPECT_EQ(json::serialize(object), R"({"zeta":1,"alpha":null,"mid":"x"})");
  auto parsed = json::parse_strict(R"({"b":1,"a":2})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(json::serialize(*parsed), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace zelbra
