// The lesson room's data channel: the controller's input messages as they arrive, and
// the messages this desktop writes (their text must read back as what was written).
// First byte % 4: 0 one inbound packet, 1 an inbound packet built around a known text
// and damaged, 2 outbound clipboard and status messages, 3 outbound pointer messages.
#include <boost/json/object.hpp>
#include <cmath>
#include <cstring>

#include "fuzz/fuzz_support.hpp"
#include "media/data_messages.hpp"
#include "util/strict_json.hpp"

namespace {

using namespace zelbra;
using namespace zelbra::media;

// The wire form of an event as the controller writes it; the decoder must read it back.
boost::json::object wire(const InputEvent& event) {
  boost::json::object o;
  o["t"] = input_kind(event.action);
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (requires { a.x; }) {
          o["x"] = a.x;
          o["y"] = a.y;
        }
        if constexpr (requires { a.button; }) o["button"] = a.button;
        if constexpr (std::is_same_v<T, input::Wheel>) {
          o["dx"] = a.dx;
          o["dy"] = a.dy;
        }
        if constexpr (requires { a.code; }) {
          o["code"] = a.code;
          o["mods"] = boost::json::object{
              {"ctrl", a.mods.ctrl}, {"shift", a.mods.shift}, {"alt", a.mods.alt}, {"meta", a.mods.meta}};
        }
        if constexpr (std::is_same_v<T, input::Paste>) {
          o["text"] = a.text;
          o["mode"] = a.mode == PasteMode::Type ? "type" : "clipboard";
        }
        if constexpr (std::is_same_v<T, input::Quality>) o["level"] = a.level;
      },
      event.action);
  o["seq"] = event.seq;
  o["ts"] = event.ts;
  return o;
}

bool same(const InputEvent& a, const InputEvent& b) {
  return a.seq == b.seq && a.ts == b.ts && a.action.index() == b.action.index() && wire(a) == wire(b);
}

void inbound(std::string_view payload) {
  auto event = decode_input_event(payload);
  if (!event) {
    FUZZ_CHECK(event.kind() == ErrorKind::Malformed, event.error());
    FUZZ_CHECK(event.error().size() <= 300, event.error().substr(0, 400));
    return;
  }
  // Pointer positions and wheel steps are finite: the injector does arithmetic on them.
  std::visit(
      [&](const auto& a) {
        if constexpr (requires { a.x; }) FUZZ_CHECK(std::isfinite(a.x) && std::isfinite(a.y), payload);
        if constexpr (requires { a.dx; }) FUZZ_CHECK(std::isfinite(a.dx) && std::isfinite(a.dy), payload);
      },
      event->action);
  const std::string text = json::serialize(wire(*event));
  auto again = decode_input_event(text);
  FUZZ_CHECK(again && same(*event, *again), text);
}

// A message holding a text the input cannot write itself, then damaged: the reason
// for refusing it never quotes that text, wherever the damage put it.
void damaged_inbound(fuzz::Input& in) {
  const std::string secret = fuzz::secret_from(in, "SEC", 12 + in.byte() % 20);
  static constexpr std::string_view kKinds[] = {"paste", "keydown", "quality", "mousemove", "bogus"};
  boost::json::object o;
  o["t"] = kKinds[in.byte() % std::size(kKinds)];
  switch (in.byte() % 5) {
    case 0:
      o["text"] = secret;
      break;
    case 1:
      o["code"] = secret;
      break;
    case 2:
      o["level"] = secret;
      break;
    case 3:
      o[secret] = 1;  // an unknown key
      break;
    default:
      o["t"] = secret;  // an unknown kind
      break;
  }
  if (in.byte() & 1) o["seq"] = in.byte();
  if (in.byte() & 1) o["ts"] = in.byte();
  const std::string text = fuzz::damage(json::serialize(o), in);
  if (fuzz::occurrences(text, secret) != 1) return;
  auto event = decode_input_event(text);
  if (!event) FUZZ_CHECK(event.error().find(secret) == std::string::npos, event.error());
}

float float_from(fuzz::Input& in) {
  std::uint32_t bits = std::uint32_t(in.byte()) << 24 | std::uint32_t(in.byte()) << 16 | in.byte() << 8 | in.byte();
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A float as written: the same float back, or null when it was not finite.
void check_real(const boost::json::object& o, std::string_view key, float written, std::string_view text) {
  const auto& value = o.at(key);
  if (!std::isfinite(written)) {
    FUZZ_CHECK(value.is_null(), text);
    return;
  }
  FUZZ_CHECK(value.is_number(), text);
  const double read = value.to_number<double>();
  FUZZ_CHECK(static_cast<float>(read) == written, text);
}

void outbound_texts(fuzz::Input& in) {
  const std::uint32_t seq = in.byte() * 65537u;
  const std::string_view clip = in.text(255);
  const std::string_view reason = in.rest();
  auto check_text = [&](const Result<std::string>& encoded, std::string_view key, std::string_view original) {
    // Refused only when the text is not UTF-8, and then without quoting it.
    if (!encoded) {
      FUZZ_CHECK(encoded.kind() == ErrorKind::Malformed, encoded.error());
      if (original.size() >= 8) FUZZ_CHECK(encoded.error().find(original) == std::string::npos, encoded.error());
      return;
    }
    auto parsed = json::parse_strict(*encoded);
    FUZZ_CHECK(parsed && parsed->is_object(), *encoded);
    FUZZ_CHECK(parsed->as_object().at(key).as_string() == original, *encoded);
    FUZZ_CHECK(parsed->as_object().at("seq").to_number<std::uint64_t>() == seq ||
                   std::string_view(parsed->as_object().at("t").as_string()) == "share_failed",
               *encoded);
  };
  check_text(encode(outbound::ClipboardChanged{std::string(clip), seq, 7}), "text", clip);
  check_text(encode(outbound::ShareFailed{std::string(reason), seq, 7}), "reason", reason);
  auto status = encode(outbound::ControlStatus{true, seq, seq + 1, seq, 9});
  FUZZ_CHECK(status && json::parse_strict(*status), "status");
}

void outbound_pointer(fuzz::Input& in) {
  outbound::CursorPos pos;
  pos.x = float_from(in);
  pos.y = float_from(in);
  pos.seq = in.byte();
  auto written = encode(pos);
  FUZZ_CHECK(written.ok(), "cursor position");
  auto parsed = json::parse_strict(*written);
  FUZZ_CHECK(parsed && parsed->is_object(), *written);
  check_real(parsed->as_object(), "x", pos.x, *written);
  check_real(parsed->as_object(), "y", pos.y, *written);

  outbound::CursorShape shape;
  shape.hot_x = float_from(in);
  shape.hot_y = float_from(in);
  shape.width = in.byte();
  shape.height = in.byte();
  static constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (char c : in.rest()) shape.png_base64 += kBase64[static_cast<unsigned char>(c) % kBase64.size()];
  auto shape_text = encode(shape);
  FUZZ_CHECK(shape_text.ok(), shape.png_base64);
  auto shape_parsed = json::parse_strict(*shape_text);
  FUZZ_CHECK(shape_parsed && shape_parsed->is_object(), *shape_text);
  check_real(shape_parsed->as_object(), "hot_x", shape.hot_x, *shape_text);
  check_real(shape_parsed->as_object(), "hot_y", shape.hot_y, *shape_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 4) {
    case 0:
      inbound(in.rest());
      break;
    case 1:
      damaged_inbound(in);
      break;
    case 2:
      outbound_texts(in);
      break;
    default:
      outbound_pointer(in);
      break;
  }
  return 0;
}
