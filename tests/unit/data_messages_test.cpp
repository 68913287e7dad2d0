/*
 * Pins the JSON wire format of the data messages in both directions. Decoding is checked with a
 * table of payloads, each paired with a one-line rendering of the event or with the exact error
 * text, so one comparison covers the whole result. Encoding is compared byte for byte and, for
 * floats, read back. Further tests keep message contents out of error texts, and tie the wire
 * names to the order of the variant's alternatives and of the pointer enumerators, so reordering
 * either breaks a test.
 */
#include "media/data_messages.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zelbra::media {
namespace {

// A decoded event rendered compactly, so each table row states the whole result.
std::string describe(const InputEvent& event) {
  // Starts with the wire name, so a payload decoded into the wrong kind differs at the first word.
  std::string out = std::string(input_kind(event.action));
  // Gives the shortest text that reads back as the same float, so 0.4 stays "0.4" instead of
  // showing its binary error. to_chars writes no terminating zero; the returned pointer marks the
  // end of the string.
  auto num = [](float v) {
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
  };
  // Four fixed places, with a dash for a key that is not held: ctrl, alt and meta give "C-AM".
  auto mods = [](const Modifiers& m) {
    return std::string(m.ctrl ? "C" : "-") + (m.shift ? "S" : "-") + (m.alt ? "A" : "-") + (m.meta ? "M" : "-");
  };
  // The branches are chosen at compile time because each reads fields that the other types lack. A
  // kind without a branch, such as release_keys, adds nothing, so a new kind with fields needs a
  // branch here or its fields go unchecked.
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, input::MouseMove>) {
          out += " " + num(a.x) + "," + num(a.y);
        } else if constexpr (std::is_same_v<T, input::MouseDown> || std::is_same_v<T, input::MouseUp>) {
          out += " " + num(a.x) + "," + num(a.y) + " b" + std::to_string(a.button);
        } else if constexpr (std::is_same_v<T, input::Wheel>) {
          out += " " + num(a.dx) + "," + num(a.dy);
        } else if constexpr (std::is_same_v<T, input::KeyDown> || std::is_same_v<T, input::KeyUp>) {
          // The two key kinds share a branch; they still differ by the name at the front.
          out += " " + a.code + " " + mods(a.mods);
        } else if constexpr (std::is_same_v<T, input::Paste>) {
          out += " [" + a.text + "] " + (a.mode == PasteMode::Type ? "type" : "clipboard");
        } else if constexpr (std::is_same_v<T, input::Quality>) {
          out += " " + a.level;
        }
      },
      event.action);
  // Sequence number and timestamp belong to the envelope, so every rendering ends with them.
  return out + " seq=" + std::to_string(event.seq) + " ts=" + std::to_string(event.ts);
}

struct DecodeCase {
  std::string payload;
  std::string expected;  // describe() of the event, or "error: <reason>"
};

// Missing coordinates, button and modifiers count as zero or unset, and a paste without a mode is
// typed. The sequence number, the timestamp and a kind's code, text or level are required. Unknown
// keys are ignored, yet a repeated key is refused even when unknown, and then the error leaves out
// its name. Null is not taken as missing: it is a type error for each field tried here.
TEST(DataMessagesDecode, VariantsAndFieldRules) {
  // Some rows turn on exact numbers. "Trailing characters at byte 36" counts from zero: the object
  // fills bytes 0 to 34, the space is byte 35 and the second brace byte 36. A sequence number of
  // 4294967296 is one past 32 bits and gets a range error, while 18446744073709551616 is one past
  // 64 bits and is reported as not being an integer. 1.0 is refused for a sequence number although
  // it is whole, and 1e39 is a valid double but too large for a float. Coordinates outside 0 to 1,
  // such as 3 and -2, pass unchanged.
  const std::vector<DecodeCase> cases = {
      // Every variant.
      {R"({"t":"mousemove","x":0.5,"y":0.25,"seq":7,"ts":1})", "mousemove 0.5,0.25 seq=7 ts=1"},
      {R"({"t":"mousedown","x":0,"y":1,"button":2,"seq":1,"ts":2})", "mousedown 0,1 b2 seq=1 ts=2"},
      {R"({"t":"mouseup","x":1,"y":0,"button":255,"seq":1,"ts":2})", "mouseup 1,0 b255 seq=1 ts=2"},
      {R"({"t":"wheel","dx":-1.5,"dy":0.4,"seq":1,"ts":2})", "wheel -1.5,0.4 seq=1 ts=2"},
      {R"({"t":"keydown","code":"KeyA","mods":{"ctrl":true,"shift":false,"alt":true,"meta":true},"seq":1,"ts":2})",
       "keydown KeyA C-AM seq=1 ts=2"},
      {R"({"t":"keyup","code":"Enter","mods":{"shift":true},"seq":1,"ts":2})", "keyup Enter -S-- seq=1 ts=2"},
      {R"({"t":"paste","text":"zażółć \"x\"","mode":"clipboard","seq":1,"ts":2})",
       "paste [zażółć \"x\"] clipboard seq=1 ts=2"},
      {R"({"t":"release_keys","seq":1,"ts":2})", "release_keys seq=1 ts=2"},
      {R"({"t":"consent_revoke","seq":1,"ts":2})", "consent_revoke seq=1 ts=2"},
      {R"({"t":"quality","level":"SHARP","seq":1,"ts":2})", "quality SHARP seq=1 ts=2"},
      // Defaults, order of keys, ignored keys, white space, extreme values.
      {R"({"t":"mousemove","seq":0,"ts":0})", "mousemove 0,0 seq=0 ts=0"},
      {R"({"t":"mousedown","seq":1,"ts":2})", "mousedown 0,0 b0 seq=1 ts=2"},
      {R"({"t":"wheel","seq":1,"ts":2})", "wheel 0,0 seq=1 ts=2"},
      {R"({"t":"keydown","code":"KeyA","seq":1,"ts":2})", "keydown KeyA ---- seq=1 ts=2"},
      {R"({"t":"keydown","code":"KeyA","mods":{},"seq":1,"ts":2})", "keydown KeyA ---- seq=1 ts=2"},
      {R"({"t":"paste","text":"","seq":1,"ts":2})", "paste [] type seq=1 ts=2"},
      {R"({"t":"paste","text":"a","mode":"type","seq":1,"ts":2})", "paste [a] type seq=1 ts=2"},
      {R"({"ts":2,"seq":1,"y":0.5,"t":"mousemove"})", "mousemove 0,0.5 seq=1 ts=2"},
      {R"({"t":"mousemove","x":3,"y":-2,"extra":{"x":[1,2]},"button":"ignored","seq":1,"ts":2})",
       "mousemove 3,-2 seq=1 ts=2"},
      {" \n\t{\"t\":\"release_keys\",\"seq\":1,\"ts\":2}\r\n ", "release_keys seq=1 ts=2"},
      {R"({"t":"mousemove","x":1e-3,"y":2.5E1,"seq":4294967295,"ts":18446744073709551615})",
       "mousemove 0.001,25 seq=4294967295 ts=18446744073709551615"},
      // The envelope.
      {R"({"seq":1,"ts":2})", "error: missing field `t`"},
      {R"({"t":"scroll","seq":1,"ts":2})",
       "error: unknown variant in `t`, expected one of `mousemove`, `mousedown`, `mouseup`, `wheel`, `keydown`, "
       "`keyup`, `paste`, `release_keys`, `consent_revoke`, `quality`"},
      {R"({"t":"MouseMove","seq":1,"ts":2})", "error: unknown variant in `t`, expected one of `mousemove`, "
                                               "`mousedown`, `mouseup`, `wheel`, `keydown`, `keyup`, `paste`, "
                                               "`release_keys`, `consent_revoke`, `quality`"},
      {R"({"t":1,"seq":1,"ts":2})", "error: invalid type for `t`: expected a string"},
      {R"([{"t":"release_keys","seq":1,"ts":2}])", "error: expected a JSON object"},
      {R"("release_keys")", "error: expected a JSON object"},
      {R"({"t":"release_keys","seq":1,"ts":2} {})", "error: trailing characters at byte 36"},
      {R"({"t":"release_keys","seq":1,"ts":2)", "error: invalid JSON: incomplete JSON"},
      {"", "error: invalid JSON: incomplete JSON"},
      {R"({"t":"mousemove","x":0.1,"x":0.9,"seq":1,"ts":2})", "error: duplicate field `x`"},
      {R"({"t":"keydown","code":"KeyA","mods":{"shift":true,"shift":false},"seq":1,"ts":2})",
       "error: duplicate field `shift`"},
      {R"({"t":"release_keys","t":"release_keys","seq":1,"ts":2})", "error: duplicate field `t`"},
      {R"({"t":"release_keys","secret-key":1,"secret-key":2,"seq":1,"ts":2})", "error: duplicate field"},
      // seq and ts.
      {R"({"t":"release_keys","ts":2})", "error: missing field `seq`"},
      {R"({"t":"release_keys","seq":1})", "error: missing field `ts`"},
      {R"({"t":"release_keys","seq":-1,"ts":2})", "error: invalid value for `seq`: negative"},
      {R"({"t":"release_keys","seq":4294967296,"ts":2})", "error: invalid value for `seq`: out of range for u32"},
      {R"({"t":"release_keys","seq":1.0,"ts":2})", "error: invalid type for `seq`: expected a non-negative integer"},
      {R"({"t":"release_keys","seq":"1","ts":2})", "error: invalid type for `seq`: expected a non-negative integer"},
      {R"({"t":"release_keys","seq":1,"ts":-1})", "error: invalid value for `ts`: negative"},
      {R"({"t":"release_keys","seq":1,"ts":18446744073709551616})",
       "error: invalid type for `ts`: expected a non-negative integer"},
      {R"({"t":"release_keys","seq":1,"ts":null})", "error: invalid type for `ts`: expected a non-negative integer"},
      // Numbers of the pointer and the wheel.
      {R"({"t":"mousemove","x":"0.5","seq":1,"ts":2})", "error: invalid type for `x`: expected a number"},
      {R"({"t":"mousemove","y":null,"seq":1,"ts":2})", "error: invalid type for `y`: expected a number"},
      {R"({"t":"wheel","dy":true,"seq":1,"ts":2})", "error: invalid type for `dy`: expected a number"},
      {R"({"t":"wheel","dx":1e39,"seq":1,"ts":2})", "error: invalid value for `dx`: out of range for f32"},
      {R"({"t":"mousemove","x":-1e300,"seq":1,"ts":2})", "error: invalid value for `x`: out of range for f32"},
      // Buttons.
      {R"({"t":"mousedown","button":256,"seq":1,"ts":2})", "error: invalid value for `button`: out of range for u8"},
      {R"({"t":"mouseup","button":-1,"seq":1,"ts":2})", "error: invalid value for `button`: negative"},
      {R"({"t":"mousedown","button":1.5,"seq":1,"ts":2})",
       "error: invalid type for `button`: expected an integer from 0 to 255"},
      // Keys, modifiers, text, mode, level.
      {R"({"t":"keydown","seq":1,"ts":2})", "error: missing field `code`"},
      {R"({"t":"keyup","code":65,"seq":1,"ts":2})", "error: invalid type for `code`: expected a string"},
      {R"({"t":"keydown","code":"KeyA","mods":[],"seq":1,"ts":2})", "error: invalid type for `mods`: expected an object"},
      {R"({"t":"keydown","code":"KeyA","mods":{"meta":1},"seq":1,"ts":2})",
       "error: invalid type for `meta`: expected a boolean"},
      {R"({"t":"paste","seq":1,"ts":2})", "error: missing field `text`"},
      {R"({"t":"paste","text":"a","mode":"Clipboard","seq":1,"ts":2})",
       "error: invalid value for `mode`: expected `type` or `clipboard`"},
      {R"({"t":"paste","text":"a","mode":null,"seq":1,"ts":2})", "error: invalid type for `mode`: expected a string"},
      {R"({"t":"quality","seq":1,"ts":2})", "error: missing field `level`"},
  };
  for (const auto& c : cases) {
    // Names the payload in a failure message, since all rows share the checks below.
    SCOPED_TRACE(c.payload);
    const auto event = decode_input_event(c.payload);
    if (event) {
      EXPECT_EQ(describe(*event), c.expected);
    } else {
      // Failures get the same prefix as in the table, so a row that should fail but decodes shows
      // up as a plain mismatch.
      EXPECT_EQ("error: " + event.error(), c.expected);
      // The kind is the same whichever rule was broken; only the text tells the cases apart.
      EXPECT_EQ(event.kind(), ErrorKind::Malformed);
    }
  }
}

TEST(DataMessagesDecode, ReasonsNeverQuoteThePayload) {
  // The marker word sits in a different place in each payload: an unknown kind, a bad mode, a
  // repeated unknown key, a value of the wrong type, text after the object, and a string with an
  // invalid byte. Each place leads to its own error path, and each could leak what the user typed
  // or pasted.
  const std::vector<std::string> payloads = {
      R"({"t":"hunter2","seq":1,"ts":2})",
      R"({"t":"paste","text":"a","mode":"hunter2","seq":1,"ts":2})",
      R"({"t":"release_keys","hunter2":1,"hunter2":2,"seq":1,"ts":2})",
      R"({"t":"paste","text":"hunter2","seq":"hunter2","ts":2})",
      R"({"t":"paste","text":"hunter2","seq":1,"ts":2} hunter2)",
      "{\"t\":\"paste\",\"text\":\"hunter2\xff\",\"seq\":1,\"ts\":2}",
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    const auto event = decode_input_event(payload);
    // Decoding has to fail here, or there would be no error text to search.
    ASSERT_FALSE(event.ok());
    EXPECT_EQ(event.error().find("hunter2"), std::string::npos) << event.error();
  }
}

TEST(DataMessagesDecode, KindNamesFollowTheVariantOrder) {
  // The order matters: position i must be the i-th alternative of the action variant.
  const std::vector<std::string> names = {"mousemove", "mousedown", "mouseup", "wheel", "keydown",
                                          "keyup", "paste", "release_keys", "consent_revoke", "quality"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // One payload serves all kinds: it carries each field that some kind requires, and the fields
    // a kind does not know are ignored.
    const auto payload = R"({"t":")" + names[i] + R"(","code":"","text":"","level":"","seq":1,"ts":2})";
    const auto event = decode_input_event(payload);
    ASSERT_TRUE(event.ok()) << event.error();
    // Fails when an alternative is inserted or moved without the list of names following it, which
    // would give events the wrong kind name.
    EXPECT_EQ(event->action.index(), i);
    // Takes the name back from the decoded event, so both directions of the mapping are covered.
    EXPECT_EQ(input_kind(event->action), names[i]);
  }
}

TEST(DataMessagesEncode, EveryKindByteForByte) {
  struct Case {
    // Encoding happens while the table is built; the loop at the end only looks at the results.
    Result<std::string> encoded;
    std::string expected;
  };
  // JSON has no notation for NaN or infinity; the rows that use them expect null.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {encode(outbound::ControlStatus{true, 1512, 982, 5, 1700000000123}),
       R"({"t":"control_status","active":true,"screenWidth":1512,"screenHeight":982,"seq":5,"ts":1700000000123})"},
      {encode(outbound::ControlStatus{false, 0, 0, 4294967295u, 18446744073709551615ull}),
       R"({"t":"control_status","active":false,"screenWidth":0,"screenHeight":0,"seq":4294967295,"ts":18446744073709551615})"},
      {encode(outbound::ShareFailed{"nieznany błąd udostępniania", 9, 3}),
       R"({"t":"share_failed","reason":"nieznany błąd udostępniania","seq":0,"ts":3})"},
      {encode(outbound::ClipboardChanged{"a\"b\\c\n\r\t\b\f\x01\x1f\x7f/ż😀", 2, 4}),
       R"({"t":"clipboard_changed","text":"a\"b\\c\n\r\t\b\f\u0001\u001f)"
       "\x7f/ż😀"
       R"(","seq":2,"ts":4})"},
      {encode(outbound::ClipboardChanged{"", 1, 0}), R"({"t":"clipboard_changed","text":"","seq":1,"ts":0})"},
      {encode(outbound::CursorPos{0.1f, 1.0f, PointerKind::Default, 3, 5}),
       R"({"t":"cursor_pos","x":0.1,"y":1,"kind":"default","seq":3,"ts":5})"},
      {encode(outbound::CursorPos{1.0f / 3.0f, 0.0f, PointerKind::NwseResize, 3, 5}),
       R"({"t":"cursor_pos","x":0.33333334,"y":0,"kind":"nwse-resize","seq":3,"ts":5})"},
      {encode(outbound::CursorPos{nan, inf, PointerKind::NotAllowed, 3, 5}),
       R"({"t":"cursor_pos","x":null,"y":null,"kind":"not-allowed","seq":3,"ts":5})"},
      {encode(outbound::CursorShape{"iVBORw0KGgo+/A==", 4.5f, -inf, 32, 16, 7, 8}),
       R"({"t":"cursor_shape","png_base64":"iVBORw0KGgo+/A==","hot_x":4.5,"hot_y":null,"width":32,"height":16,"seq":7,"ts":8})"},
      {encode(outbound::CursorShape{"", 1e-7f, 3e38f, 0, 0, 0, 0}),
       R"({"t":"cursor_shape","png_base64":"","hot_x":1e-07,"hot_y":3e+38,"width":0,"height":0,"seq":0,"ts":0})"},
  };
  for (const auto& c : cases) {
    // Stops before the dereference below, which needs a successful result.
    ASSERT_TRUE(c.encoded.ok()) << c.encoded.error();
    EXPECT_EQ(*c.encoded, c.expected);
  }
}

TEST(DataMessagesEncode, FloatsReadBackExactly) {
  // Chosen at the edges: 0.99999994 is the largest float below one, 1e-45 reads as the smallest
  // positive one, and 123456.79 needs eight digits.
  for (const float value : {0.1f, 0.7f, 1.0f / 3.0f, 0.99999994f, 1e-45f, 123456.79f, 0.5f}) {
    const auto encoded = encode(outbound::CursorPos{value, 0, PointerKind::Default, 0, 0});
    ASSERT_TRUE(encoded.ok());
    // Skips the four characters of the quoted key and its colon, so the text starts at the first
    // digit; the comma before the next field ends it.
    const auto start = encoded->find("\"x\":") + 4;
    const auto end = encoded->find(',', start);
    const std::string text = encoded->substr(start, end - start);
    // Zero is not among the tested values, so a text that from_chars cannot read leaves this
    // unchanged and fails the comparison.
    float back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, value) << text;
    // The longest text needed here, 0.99999994, has ten characters; a value widened to double
    // would run past the limit.
    EXPECT_LE(text.size(), 12u) << text;  // shortest, not a double's 17 digits
  }
}

TEST(DataMessagesEncode, InvalidUtf8IsRefusedWithoutQuotingIt) {
  // The byte C3 opens a two-byte sequence, but 28 cannot continue it. The readable word comes
  // first, so an error that quoted the text up to the bad byte would be caught.
  const std::string bad = "hunter2\xc3\x28";
  // Each message type with free text is tried, since each names its own field in the error. The
  // last row has bytes that look well formed but stand for half of a surrogate pair, which UTF-8
  // does not allow.
  const std::vector<Result<std::string>> results = {
      encode(outbound::ClipboardChanged{bad, 1, 1}),
      encode(outbound::ShareFailed{bad, 0, 1}),
      encode(outbound::CursorShape{bad, 0, 0, 1, 1, 1, 1}),
      encode(outbound::ClipboardChanged{"\xed\xa0\x80", 1, 1}),  // a lone surrogate
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.kind(), ErrorKind::Malformed);
    EXPECT_EQ(result.error().find("hunter2"), std::string::npos) << result.error();
  }
  // The error names the field, which is enough to find the cause without its contents.
  EXPECT_EQ(results[0].error(), "`text` is not valid UTF-8");
}

TEST(DataMessages, DeliveryPointerNamesAndClock) {
  // Only the cursor position may be lost on the way. The shape must arrive, because it is sent
  // apart from the position and no later position message would make up for it.
  EXPECT_EQ(delivery_of(outbound::ControlStatus{}), DataDelivery::Reliable);
  EXPECT_EQ(delivery_of(outbound::ShareFailed{}), DataDelivery::Reliable);
  EXPECT_EQ(delivery_of(outbound::ClipboardChanged{}), DataDelivery::Reliable);
  EXPECT_EQ(delivery_of(outbound::CursorPos{}), DataDelivery::Lossy);
  EXPECT_EQ(delivery_of(outbound::CursorShape{}), DataDelivery::Reliable);

  // Listed in the order of the enumerators, since the loop below turns each index into a
  // PointerKind. A kind added in the middle shifts all later names and fails here.
  const std::vector<std::string> names = {"default", "text", "pointer", "ew-resize", "ns-resize",
                                          "nesw-resize", "nwse-resize", "move", "crosshair", "wait",
                                          "progress", "not-allowed", "help"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(pointer_kind_name(static_cast<PointerKind>(i)), names[i]);
  }

  // The bounds are wide but settle the unit: seconds would be about a thousand times too small for
  // the lower one, and microseconds would lie far above the upper one.
  const auto now = unix_millis();
  EXPECT_GT(now, 1600000000000ull);  // after 2020
  EXPECT_LT(now, 4102444800000ull);  // before 2100
}

}  // namespace
}  // namespace zelbra::media
