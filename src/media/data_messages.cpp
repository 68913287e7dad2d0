/*
 * Turns the controller's JSON packets into typed input events, and this desktop's outgoing
 * messages into JSON text. On the way in, `decode_input_event` parses the packet, `decode_action`
 * chooses a variant by "t" and reads its fields through the small `*_field` helpers, and "seq" and
 * "ts" are read last; the first failure ends the decoding. On the way out, each `encode` checks
 * its free text for valid UTF-8 and then writes its keys through `Writer` in a fixed order.
 * Nothing is kept between calls.
 */
#include "media/data_messages.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "util/json_fields.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace zelbra::media {
namespace {

namespace bj = boost::json;

// Must list the names in the same order as the alternatives of `InputAction`, because `input_kind`
// uses the variant's index as the index here: `Wheel` is alternative 3, and entry 3 is "wheel". A
// kind inserted in one list alone would shift the names after it.
constexpr std::array<std::string_view, 10> kInputKinds = {
    "mousemove", "mousedown", "mouseup", "wheel", "keydown", "keyup", "paste", "release_keys", "consent_revoke",
    "quality",
};

// Every key the format defines. Only these may be named in an error: any other key
// is the sender's text and stays out of logs.
constexpr std::array<std::string_view, 17> kKnownKeys = {
    "t", "x", "y", "dx", "dy", "button", "code", "mods", "text", "mode", "level", "seq", "ts",
    "ctrl", "shift", "alt", "meta",
};

bool is_known_key(std::string_view key) {
  for (auto known : kKnownKeys) {
    if (known == key) return true;
  }
  return false;
}

Failure malformed(std::string reason) { return fail(ErrorKind::Malformed, std::move(reason)); }

// The strict parser names a repeated key; keep the name only when it is one of ours.
Failure parse_failure(const std::string& reason) {
  constexpr std::string_view prefix = "duplicate field `";
  // For "duplicate field `seq`" the prefix and the closing backtick are cut off, "seq" is found
  // among the known keys and the reason is kept whole. With a key of the sender's own invention,
  // only "duplicate field" remains.
  if (std::string_view(reason).starts_with(prefix)) {
    std::string_view key(reason);
    key.remove_prefix(prefix.size());
    if (!key.empty() && key.back() == '`') key.remove_suffix(1);
    if (is_known_key(key)) return malformed(reason);
    return malformed("duplicate field");
  }
  // Other reasons go through unchanged, so keeping the payload out of them is up to the parser.
  return malformed(reason);
}

// An absent key reads as 0, but an explicit null is a type error. Integers are accepted beside
// doubles, since a sender may write 1 for 1.0 and the parser stores the two as different kinds.
Result<float> float_field(const bj::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) return 0.0f;
  double number = 0;
  if (value->is_double()) {
    number = value->get_double();
  } else if (value->is_int64()) {
    number = static_cast<double>(value->get_int64());
  } else if (value->is_uint64()) {
    number = static_cast<double>(value->get_uint64());
  } else {
    return malformed(json::type_error(key, "a number"));
  }
  // A number past the float range would become infinity and poison the pointer and
  // wheel arithmetic downstream.
  if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max()) {
    // For example, 1e39 is a finite double but lies above the largest float, about 3.4e38.
    return malformed(fmt::format("invalid value for `{}`: out of range for f32", key));
  }
  return static_cast<float>(number);
}

// An absent button means 0. Only integers count: 1.0 is stored as a double and fails with the type
// error.
Result<std::uint8_t> button_field(const bj::object& object) {
  const auto* value = object.if_contains("button");
  if (value == nullptr) return std::uint8_t{0};
  std::optional<std::uint64_t> number;
  if (value->is_uint64()) number = value->get_uint64();
  if (value->is_int64()) {
    // Tested before the cast to unsigned, which would turn -1 into a huge positive number and
    // report the wrong reason.
    if (value->get_int64() < 0) return malformed("invalid value for `button`: negative");
    number = static_cast<std::uint64_t>(value->get_int64());
  }
  if (!number) return malformed(json::type_error("button", "an integer from 0 to 255"));
  // Tested before narrowing, since 256 would wrap to 0 and name a different button.
  if (*number > 255) return malformed("invalid value for `button`: out of range for u8");
  return static_cast<std::uint8_t>(*number);
}

Result<std::string> string_field(const bj::object& object, std::string_view key) {
  auto value = json::required_string(object, key);
  if (!value) return malformed(value.error());
  return std::move(value).value();
}

// Absent "mods", or an absent flag inside it, means not held, so {"ctrl":true} sets `ctrl` and
// leaves the other three false. Keys outside the four are ignored. A flag that is present must be
// a real boolean; 1 or "true" fails the message.
Result<Modifiers> mods_field(const bj::object& object) {
  Modifiers mods;
  const auto* value = object.if_contains("mods");
  if (value == nullptr) return mods;
  if (!value->is_object()) return malformed(json::type_error("mods", "an object"));
  const auto& fields = value->get_object();
  const std::array<std::pair<std::string_view, bool*>, 4> flags = {{
      {"ctrl", &mods.ctrl}, {"shift", &mods.shift}, {"alt", &mods.alt}, {"meta", &mods.meta},
  }};
  for (const auto& [key, flag] : flags) {
    const auto* flag_value = fields.if_contains(key);
    if (flag_value == nullptr) continue;
    if (!flag_value->is_bool()) return malformed(json::type_error(key, "a boolean"));
    *flag = flag_value->get_bool();
  }
  return mods;
}

// The match is exact and case-sensitive. Absent means `Type`, while an unknown mode is refused
// rather than treated as the default.
Result<PasteMode> mode_field(const bj::object& object) {
  const auto* value = object.if_contains("mode");
  if (value == nullptr) return PasteMode::Type;
  if (!value->is_string()) return malformed(json::type_error("mode", "a string"));
  const auto& mode = value->get_string();
  if (mode == "type") return PasteMode::Type;
  if (mode == "clipboard") return PasteMode::Clipboard;
  return malformed("invalid value for `mode`: expected `type` or `clipboard`");
}

Result<std::uint32_t> seq_field(const bj::object& object) {
  const auto* value = object.if_contains("seq");
  if (value == nullptr) return malformed(json::missing_field("seq"));
  auto seq = json::u32_value(*value, "seq", "a non-negative integer");
  if (!seq) return malformed(seq.error());
  return *seq;
}

// Unlike the coordinates, a timestamp has no default. Both integer kinds are handled because the
// parser keeps a number as int64 when it fits and as uint64 only above that; a timestamp written
// with a fraction or exponent is a double and is refused.
Result<std::uint64_t> ts_field(const bj::object& object) {
  const auto* value = object.if_contains("ts");
  if (value == nullptr) return malformed(json::missing_field("ts"));
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64()) {
    if (value->get_int64() < 0) return malformed("invalid value for `ts`: negative");
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return malformed(json::type_error("ts", "a non-negative integer"));
}

// Pointer variants share their fields.
template <class T>
Result<InputAction> pointer_action(const bj::object& object) {
  T action;
  auto x = float_field(object, "x");
  if (!x) return x.failure();
  auto y = float_field(object, "y");
  if (!y) return y.failure();
  action.x = *x;
  action.y = *y;
  // Resolved at compile time by whether `T` has a `button` member. `MouseMove` has none, so the
  // block is dropped for it and a "button" key in a mousemove is ignored.
  if constexpr (requires { action.button; }) {
    auto button = button_field(object);
    if (!button) return button.failure();
    action.button = *button;
  }
  return InputAction(std::move(action));
}

// "code" is required and "mods" optional. The braces fill the struct by position, so `KeyDown` and
// `KeyUp` must keep `code` before `mods`. The code's spelling is not checked here.
template <class T>
Result<InputAction> key_action(const bj::object& object) {
  auto code = string_field(object, "code");
  if (!code) return code.failure();
  auto mods = mods_field(object);
  if (!mods) return mods.failure();
  return InputAction(T{std::move(code).value(), *mods});
}

Result<InputAction> decode_action(std::string_view kind, const bj::object& object) {
  if (kind == "mousemove") return pointer_action<input::MouseMove>(object);
  if (kind == "mousedown") return pointer_action<input::MouseDown>(object);
  if (kind == "mouseup") return pointer_action<input::MouseUp>(object);
  if (kind == "wheel") {
    auto dx = float_field(object, "dx");
    if (!dx) return dx.failure();
    auto dy = float_field(object, "dy");
    if (!dy) return dy.failure();
    return InputAction(input::Wheel{*dx, *dy});
  }
  if (kind == "keydown") return key_action<input::KeyDown>(object);
  if (kind == "keyup") return key_action<input::KeyUp>(object);
  if (kind == "paste") {
    auto text = string_field(object, "text");
    if (!text) return text.failure();
    auto mode = mode_field(object);
    if (!mode) return mode.failure();
    return InputAction(input::Paste{std::move(text).value(), *mode});
  }
  // This kind and the next have no fields of their own, yet the caller still demands "seq" and
  // "ts" of them.
  if (kind == "release_keys") return InputAction(input::ReleaseKeys{});
  if (kind == "consent_revoke") return InputAction(input::ConsentRevoke{});
  if (kind == "quality") {
    auto level = string_field(object, "level");
    if (!level) return level.failure();
    return InputAction(input::Quality{std::move(level).value()});
  }
  // Lists the accepted names and leaves out the one received, which is the sender's text.
  return malformed(fmt::format("unknown variant in `t`, expected one of `{}`", fmt::join(kInputKinds, "`, `")));
}

// Compact JSON written key by key, so the order is exactly the format's.
class Writer {
 public:
  Writer() { out_.reserve(128); }

  // The first key opens the object and later ones add a comma, so at least one key must be written
  // before `finish`, or the result would lack its opening brace.
  void key(std::string_view name) {
    out_.push_back(first_ ? '{' : ',');
    first_ = false;
    append_string(name);
    out_.push_back(':');
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    append_string(value);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_.append(value ? "true" : "false");
  }
  void unsigned_number(std::string_view name, std::uint64_t value) {
    key(name);
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, end);
  }
  void real(std::string_view name, float value) {
    key(name);
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) {
      out_.append("null");
      return;
    }
    // The shortest text that reads back as the same float.
    char buffer[32];
    // Converted as a float, not widened first: 0.1f gives 0.1, where the double of the same value
    // would give 0.10000000149011612.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, end);
  }
  // Moves the buffer out, so it can be called only on an expiring writer, once.
  std::string finish() && {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  // Escapes quotes, backslashes and control characters and copies other bytes as they are, so
  // multi-byte UTF-8 stays intact. Validity is not tested here; callers run `check_text` on free
  // text first.
  void append_string(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    for (const char c : value) {
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_.append("\\u00");
            out_.push_back(kHex[(c >> 4) & 0xF]);
            out_.push_back(kHex[c & 0xF]);
          } else {
            out_.push_back(c);
          }
      }
    }
    out_.push_back('"');
  }

  std::string out_;
  bool first_ = true;
};

Result<void> check_text(std::string_view key, std::string_view value) {
  if (text::is_valid_utf8(value)) return {};
  return malformed(fmt::format("`{}` is not valid UTF-8", key));
}

}  // namespace

std::string_view input_kind(const InputAction& action) { return kInputKinds[action.index()]; }

// {"t":"wheel","dy":-3,"seq":7,"ts":1700000000000} gives `Wheel` with dx 0 and dy -3, and seq 7.
// Because the action is decoded before "seq" and "ts", a packet with several mistakes reports the
// action's first. Unknown extra keys are ignored.
Result<InputEvent> decode_input_event(std::string_view payload) {
  auto parsed = json::parse_strict(payload);
  if (!parsed) return parse_failure(parsed.error());
  if (!parsed->is_object()) return malformed("expected a JSON object");
  const auto& object = parsed->get_object();

  const auto* tag = object.if_contains("t");
  if (tag == nullptr) return malformed(json::missing_field("t"));
  if (!tag->is_string()) return malformed(json::type_error("t", "a string"));

  auto action = decode_action(tag->get_string(), object);
  if (!action) return action.failure();
  auto seq = seq_field(object);
  if (!seq) return seq.failure();
  auto ts = ts_field(object);
  if (!ts) return ts.failure();
  return InputEvent{std::move(action).value(), *seq, *ts};
}

// Has no default label, so a compiler can warn when a new enumerator lacks a name; the return
// after the switch serves values outside the enum.
std::string_view pointer_kind_name(PointerKind kind) {
  switch (kind) {
    case PointerKind::Default: return "default";
    case PointerKind::Text: return "text";
    case PointerKind::Pointer: return "pointer";
    case PointerKind::EwResize: return "ew-resize";
    case PointerKind::NsResize: return "ns-resize";
    case PointerKind::NeswResize: return "nesw-resize";
    case PointerKind::NwseResize: return "nwse-resize";
    case PointerKind::Move: return "move";
    case PointerKind::Crosshair: return "crosshair";
    case PointerKind::Wait: return "wait";
    case PointerKind::Progress: return "progress";
    case PointerKind::NotAllowed: return "not-allowed";
    case PointerKind::Help: return "help";
  }
  return "default";
}

// Holds only numbers and a boolean, so there is no text to check and no path that fails.
Result<std::string> encode(const outbound::ControlStatus& message) {
  Writer out;
  out.string("t", "control_status");
  out.boolean("active", message.active);
  out.unsigned_number("screenWidth", message.screen_width);
  out.unsigned_number("screenHeight", message.screen_height);
  out.unsigned_number("seq", message.seq);
  out.unsigned_number("ts", message.ts);
  return std::move(out).finish();
}

Result<std::string> encode(const outbound::ShareFailed& message) {
  if (auto valid = check_text("reason", message.reason); !valid) return valid.failure();
  Writer out;
  out.string("t", "share_failed");
  out.string("reason", message.reason);
  // A literal, so a `seq` set in the message has no effect.
  out.unsigned_number("seq", 0);
  out.unsigned_number("ts", message.ts);
  return std::move(out).finish();
}

// The text is not shortened here, and escaping can lengthen it: each newline takes two bytes. A
// size limit on the packet has to allow for that.
Result<std::string> encode(const outbound::ClipboardChanged& message) {
  if (auto valid = check_text("text", message.text); !valid) return valid.failure();
  Writer out;
  out.string("t", "clipboard_changed");
  out.string("text", message.text);
  out.unsigned_number("seq", message.seq);
  out.unsigned_number("ts", message.ts);
  return std::move(out).finish();
}

// Coordinates are written as given, without clamping. The kind comes from a fixed set of ASCII
// names and needs no UTF-8 check.
Result<std::string> encode(const outbound::CursorPos& message) {
  Writer out;
  out.string("t", "cursor_pos");
  out.real("x", message.x);
  out.real("y", message.y);
  out.string("kind", pointer_kind_name(message.kind));
  out.unsigned_number("seq", message.seq);
  out.unsigned_number("ts", message.ts);
  return std::move(out).finish();
}

Result<std::string> encode(const outbound::CursorShape& message) {
  if (auto valid = check_text("png_base64", message.png_base64); !valid) return valid.failure();
  Writer out;
  out.string("t", "cursor_shape");
  out.string("png_base64", message.png_base64);
  out.real("hot_x", message.hot_x);
  out.real("hot_y", message.hot_y);
  out.unsigned_number("width", message.width);
  out.unsigned_number("height", message.height);
  out.unsigned_number("seq", message.seq);
  out.unsigned_number("ts", message.ts);
  return std::move(out).finish();
}

Result<std::string> encode(const outbound::Notice& message) {
  if (auto valid = check_text("code", message.code); !valid) return valid.failure();
  if (auto valid = check_text("text", message.text); !valid) return valid.failure();
  Writer out;
  out.string("t", "notice");
  out.string("code", message.code);
  out.string("text", message.text);
  out.unsigned_number("seq", message.seq);
  out.unsigned_number("ts", message.ts);
  return std::move(out).finish();
}

// The overload is chosen by type and the message's values are not read. A new outbound kind needs
// an overload here as well as its own `encode`.
DataDelivery delivery_of(const outbound::ControlStatus&) { return DataDelivery::Reliable; }
DataDelivery delivery_of(const outbound::ShareFailed&) { return DataDelivery::Reliable; }
DataDelivery delivery_of(const outbound::ClipboardChanged&) { return DataDelivery::Reliable; }
DataDelivery delivery_of(const outbound::CursorPos&) { return DataDelivery::Lossy; }
DataDelivery delivery_of(const outbound::CursorShape&) { return DataDelivery::Reliable; }
DataDelivery delivery_of(const outbound::Notice&) { return DataDelivery::Reliable; }

// Follows the system clock, which can be set back, so differences between two results are no
// reliable measure of elapsed time.
std::uint64_t unix_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A negative count cast to unsigned would become a date in the far future.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace zelbra::media
