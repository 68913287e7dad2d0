// The cursor stream over the XFixes pointer source: what the controller receives is
// the window's cursor, pixel for pixel, and where the pointer is.
#include <gtest/gtest.h>
#include <png.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "media/streams.hpp"
#include "platform/linux/x11/x11_media.hpp"
#include "support/fake_stream_host.hpp"
// Last: it brings Xlib's macros.
#include "x11/cursor_window.hpp"

namespace zelbra::platform::x11 {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::CursorWindow;
using testing::kCursorSide;

// Gathers six bits a character and emits a byte whenever eight are there. "TQ==" gives 19 and 16:
// 19 << 6 | 16 = 1232 with 12 bits, and 1232 >> 4 = 77, the letter M. The four bits left over are
// dropped at the padding.
std::vector<std::uint8_t> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Never cleared: used bits move up and out of the unsigned word, and the cast to a byte cuts off
  // what remains above.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto index = alphabet.find(c);
    EXPECT_NE(index, std::string_view::npos) << c;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return out;
}

TEST_F(CursorWindow, CursorStreamSendsTheWindowsCursorAsPngAndThePosition) {
  auto source = create_pointer_source();
  ASSERT_TRUE(source) << source.error();
  // Inside the window, which covers 100 to 300 both ways, so the server shows the test cursor.
  move_pointer(150, 150);

  zelbra::testing::FakeStreamHost host;
  BlockingPool pool{1};
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(ctx, media::run_cursor_stream(host, **source, pool, {.tick = 5ms}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
  // Runs the stream's handlers in short slices on this thread and tests the condition in between,
  // so the condition can read host.sent while no handler is running.
  auto run_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) ctx.run_for(2ms);
    return done();
  };
  // The first shape may be the one shown before the window took the pointer.
  std::optional<bj::object> shape;
  const bool found = run_until([&] {
    for (const auto& sent : host.sent) {
      auto message = bj::parse(sent.payload).as_object();
      // The kind is tested first because at() throws on a missing key, and other messages need not
      // have these.
      if (message.at("t") == "cursor_shape" && message.at("width") == kCursorSide &&
          message.at("hot_x").to_number<double>() == testing::kHotX) {
        shape = std::move(message);
        return true;
      }
    }
    return false;
  });
  // The stream is stopped and run to its end before the first assertion that can return, as it
  // uses the host, source and pool of this scope.
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(run_until([&] { return finished; }));
  ASSERT_TRUE(found);

  EXPECT_EQ(shape->at("height"), kCursorSide);
  EXPECT_EQ(shape->at("hot_y").to_number<double>(), testing::kHotY);
  const auto png_bytes = decode_base64(shape->at("png_base64").as_string());
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&png, png_bytes.data(), png_bytes.size())) << png.message;
  png.format = PNG_FORMAT_BGRA;  // as 32-bit words on this little-endian machine: 0xAARRGGBB
  std::vector<std::uint32_t> pixels(kCursorSide * kCursorSide);
  // A row stride of 0 means tightly packed rows, here 16 × 16 pixels of four bytes, 1024 bytes.
  ASSERT_TRUE(png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) << png.message;
  for (int y = 0; y < kCursorSide; ++y) {
    for (int x = 0; x < kCursorSide; ++x) {
      // Opaque and fully transparent pixels read the same with straight alpha.
      ASSERT_EQ(pixels[y * kCursorSide + x], testing::expected_pixel(x, y)) << "pixel " << x << "," << y;
    }
  }

  // Without this flag the loop would pass when no position was sent at all.
  bool position_sent = false;
  for (const auto& sent : host.sent) {
    auto message = bj::parse(sent.payload).as_object();
    if (message.at("t") != "cursor_pos") continue;
    position_sent = true;
    // Positions are fractions of a 1920 × 1080 screen: 150 / 1920 = 0.078125. The pointer was
    // moved before the stream began, so every position must match.
    EXPECT_FLOAT_EQ(static_cast<float>(message.at("x").to_number<double>()), 150.0f / 1920.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(message.at("y").to_number<double>()), 150.0f / 1080.0f);
  }
  EXPECT_TRUE(position_sent);
}

}  // namespace
}  // namespace zelbra::platform::x11
