// The wire format of the lesson room's data channel: the controller's input messages
// (decoded here, obeyed by the injector) and the status, clipboard and cursor messages
// this desktop sends. One message is one packet: one compact JSON object whose "t" key
// names its kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "media/room.hpp"
#include "util/result.hpp"

namespace zelbra::media {

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class PasteMode { Type, Clipboard };

// The controller's messages, one struct per "t" value, in the wire format's order.
namespace input {
struct MouseMove {
  float x = 0, y = 0;  // fractions of the shared screen; the injector clamps them
};
struct MouseDown {
  float x = 0, y = 0;
  std::uint8_t button = 0;
};
struct MouseUp {
  float x = 0, y = 0;
  std::uint8_t button = 0;
};
struct Wheel {
  float dx = 0, dy = 0;
};
struct KeyDown {
  std::string code;  // a web KeyboardEvent.code value, e.g. "KeyA"
  Modifiers mods;
};
struct KeyUp {
  std::string code;
  Modifiers mods;
};
struct Paste {
  std::string text;
  PasteMode mode = PasteMode::Type;
};
struct ReleaseKeys {};
struct ConsentRevoke {};
struct Quality {
  std::string level;
};
}  // namespace input

using InputAction = std::variant<input::MouseMove, input::MouseDown, input::MouseUp, input::Wheel, input::KeyDown,
                                 input::KeyUp, input::Paste, input::ReleaseKeys, input::ConsentRevoke, input::Quality>;

struct InputEvent {
  InputAction action;
  std::uint32_t seq = 0;
  std::uint64_t ts = 0;  // the controller's clock, milliseconds since the Unix epoch
};

// The message's "t" value ("mousemove", "keydown", ...).
std::string_view input_kind(const InputAction& action);

// One packet's payload. Fails with `ErrorKind::Malformed` and the parser's reason
// (missing field, unknown variant, duplicate field, wrong type or range); the reason
// never quotes the payload.
Result<InputEvent> decode_input_event(std::string_view payload);

// Pointer kinds of the wire format, in its order. This desktop sends only `Default`.
enum class PointerKind {
  Default, Text, Pointer, EwResize, NsResize, NeswResize, NwseResize, Move, Crosshair, Wait, Progress,
  NotAllowed, Help,
};
std::string_view pointer_kind_name(PointerKind kind);

// What this desktop sends.
namespace outbound {
struct ControlStatus {
  bool active = false;
  std::uint32_t screen_width = 0, screen_height = 0;
  std::uint32_t seq = 0;
  std::uint64_t ts = 0;
};
struct ShareFailed {
  std::string reason;
  std::uint32_t seq = 0;  // always 0 on the wire
  std::uint64_t ts = 0;
};
struct ClipboardChanged {
  std::string text;
  std::uint32_t seq = 0;
  std::uint64_t ts = 0;
};
struct CursorPos {
  float x = 0, y = 0;  // fractions of the screen, in [0, 1]
  PointerKind kind = PointerKind::Default;
  std::uint32_t seq = 0;
  std::uint64_t ts = 0;
};
// Something the controller should know that is not an error of sharing: a paste
// typed only in part, a clipboard text cut, the student taking the mouse back. Old
// consoles ignore kinds they do not know.
struct Notice {
  std::string code;  // stable, for programs: "paste_skipped", "clipboard_truncated", ...
  std::string text;  // for the teacher, in Polish
  std::uint32_t seq = 0;
  std::uint64_t ts = 0;
};
struct CursorShape {
  std::string png_base64;
  float hot_x = 0, hot_y = 0;  // the hot spot in pixels of the (scaled) image
  std::uint32_t width = 0, height = 0;
  std::uint32_t seq = 0;
  std::uint64_t ts = 0;
};
}  // namespace outbound

// Compact JSON with the keys in the wire format's order, "t" first; floats in their
// shortest exact form, null when not finite. Fails (kind `Malformed`) only for text
// that is not valid UTF-8; the reason never quotes the text.
Result<std::string> encode(const outbound::ControlStatus& message);
Result<std::string> encode(const outbound::ShareFailed& message);
Result<std::string> encode(const outbound::ClipboardChanged& message);
Result<std::string> encode(const outbound::CursorPos& message);
Result<std::string> encode(const outbound::CursorShape& message);
Result<std::string> encode(const outbound::Notice& message);

// How each kind travels: positions are superseded by the next one, so they go lossy.
DataDelivery delivery_of(const outbound::ControlStatus&);
DataDelivery delivery_of(const outbound::ShareFailed&);
DataDelivery delivery_of(const outbound::ClipboardChanged&);
DataDelivery delivery_of(const outbound::CursorPos&);
DataDelivery delivery_of(const outbound::CursorShape&);
DataDelivery delivery_of(const outbound::Notice&);

// Wall clock in milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_millis();

}  // namespace zelbra::media
