#include "media/streams.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdint>

#include "logging/log.hpp"
#include "media/data_messages.hpp"
#include "media/pointer_shape.hpp"
#include "util/text.hpp"

// GCC 12 takes Asio's frame allocator (aligned_alloc paired with the frame's own
// operator delete) for a mismatch when it inlines a coroutine's frame allocation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zelbra::media {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::livekit";
// A pointer that moved less than this fraction of the screen in both directions is
// not worth a packet.
constexpr float kMinMove = 0.0005f;

// Every blocking call below hands run_blocking a named lambda: g++ 12 corrupts the
// captures of a lambda temporary written inside a co_await expression.

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits until `deadline`; false when the wait was cancelled.
asio::awaitable<bool> wait_until(asio::steady_timer& timer, asio::steady_timer::time_point deadline) {
  timer.expires_at(deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return false;
  co_return !(co_await cancelled());
}

// The next tick after `now`: ticks missed while the stream was busy are skipped, not
// made up in a burst.
asio::steady_timer::time_point next_tick(asio::steady_timer::time_point previous, asio::steady_timer::time_point now,
                                         std::chrono::milliseconds period) {
  auto next = previous + period;
  if (next <= now) {
    const auto behind = now - next;
    next += (behind / period + 1) * period;
  }
  return next;
}

// What one tick reads from the display, in one trip to the blocking pool.
struct PointerSample {
  std::optional<PixelPoint> position;
  std::optional<std::uint64_t> shape_hash;  // set with `shape` when the image changed
  std::optional<PointerShape> shape;
};

float fraction(std::int32_t pixel, std::uint32_t size) {
  return std::clamp(static_cast<float>(pixel) / static_cast<float>(size), 0.0f, 1.0f);
}

}  // namespace

asio::awaitable<void> run_cursor_stream(StreamHost& host, PointerSource& pointer, BlockingPool& blocking,
                                        CursorStreamTimings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint32_t seq = 0;
  std::optional<std::uint64_t> last_hash;  // survives a pause of the consent
  float last_x = 0, last_y = 0;
  bool first_send = true;

  auto deadline = asio::steady_timer::clock_type::now();
  for (;;) {
    if (!co_await wait_until(timer, deadline)) co_return;
    deadline = next_tick(deadline, asio::steady_timer::clock_type::now(), timings.tick);

    const std::optional<std::string> controller = co_await host.controller();
    const bool active = controller.has_value();
    if (co_await cancelled()) co_return;
    if (!active) continue;
    const FrameSize screen = host.screen_size();
    if (screen.width == 0 || screen.height == 0) continue;

    auto read = [&pointer, known = last_hash] {
      PointerSample sample;
      sample.position = pointer.position();
      if (!sample.position) return sample;
      if (auto image = pointer.image(known); image && image->hash != known) {
        // An image that cannot be rendered is not recorded, so the next tick tries again.
        if (auto shape = render_pointer_shape(*image)) {
          sample.shape_hash = image->hash;
          sample.shape = std::move(shape);
        }
      }
      return sample;
    };
    PointerSample sample = co_await run_blocking(blocking, std::move(read));
    if (co_await cancelled()) co_return;
    if (!sample.position) continue;

    const float x = fraction(sample.position->x, screen.width);
    const float y = fraction(sample.position->y, screen.height);

    if (sample.shape) {
      last_hash = sample.shape_hash;
      outbound::CursorShape message{.png_base64 = base64_encode(sample.shape->png),
                                    .hot_x = sample.shape->hot_x,
                                    .hot_y = sample.shape->hot_y,
                                    .width = sample.shape->width,
                                    .height = sample.shape->height,
                                    .seq = ++seq,
                                    .ts = unix_millis()};
      // Failures only cost this tick's message; the next change is sent anyway.
      if (auto payload = encode(message)) {
        std::string bytes = std::move(*payload);
        const DataDelivery delivery = delivery_of(message);
        (void)co_await host.send_to_controller(std::move(bytes), delivery);
        if (co_await cancelled()) co_return;
      }
    }

    if (!first_send && std::fabs(x - last_x) < kMinMove && std::fabs(y - last_y) < kMinMove) continue;
    last_x = x;
    last_y = y;
    first_send = false;
    outbound::CursorPos message{.x = x, .y = y, .kind = PointerKind::Default, .seq = ++seq, .ts = unix_millis()};
    if (auto payload = encode(message)) {
      std::string bytes = std::move(*payload);
      const DataDelivery delivery = delivery_of(message);
      (void)co_await host.send_to_controller(std::move(bytes), delivery);
      if (co_await cancelled()) co_return;
    }
  }
}

std::string fit_clipboard_text(std::string text, std::size_t limit) {
  auto size_of = [](const std::string& candidate) -> std::size_t {
    auto encoded = encode(outbound::ClipboardChanged{.text = candidate, .seq = UINT32_MAX, .ts = UINT64_MAX});
    return encoded ? encoded->size() : SIZE_MAX;
  };
  // Text that cannot be sent at all is left for the encoder to refuse whole: a cut
  // before a bad byte would send a part of something broken.
  if (!text::is_valid_utf8(text) || size_of(text) <= limit) return text;
  // Escapes make the message up to six times the text; halve the search space until
  // the longest prefix that fits is found, cutting only between whole characters.
  std::size_t low = 0, high = text.size();
  auto boundary = [&](std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
    return at;
  };
  while (low < high) {
    const std::size_t mid = boundary(low + (high - low + 1) / 2);
    if (mid <= low) break;
    if (size_of(text.substr(0, mid)) <= limit) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  text.resize(boundary(low));
  return text;
}

asio::awaitable<void> run_clipboard_stream(StreamHost& host, Clipboard& clipboard, BlockingPool& blocking,
                                           ClipboardStreamTimings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool primed = false;
  std::string last_text;

  for (;;) {
    if (!co_await wait_until(timer, asio::steady_timer::clock_type::now() + timings.poll)) co_return;

    const std::optional<std::string> controller = co_await host.controller();
    const bool active = controller.has_value();
    if (co_await cancelled()) co_return;
    if (!active) continue;

    auto read_text = [&clipboard] { return clipboard.read_text(); };
    Result<std::optional<std::string>> read = co_await run_blocking(blocking, std::move(read_text));
    if (co_await cancelled()) co_return;
    std::string text;
    if (read && *read) {
      text = std::move(**read);
    } else {
      // The clipboard's errors never quote its contents, so they can be logged as they are.
      log::debug(kTarget, "clipboard: odczyt nieudany",
                 {log::field("error", read ? std::string_view("no text on the clipboard") : read.error())});
    }

    // What the clipboard holds when control begins is the student's own business; an
    // empty or unreadable clipboard then primes as empty, so the next copy is sent.
    if (!primed) {
      primed = true;
      last_text = std::move(text);
      continue;
    }
    if (text.empty() || text == last_text) continue;
    last_text = text;

    // The counter is shared with "control_status": no number is spent without a room.
    if (!host.room_joined()) continue;
    const std::size_t length = text.size();
    std::string fitted = fit_clipboard_text(std::move(text));
    const bool cut = fitted.size() < length;
    log::info(kTarget, "clipboard: mirror ucznia → nauczyciel", {log::field("len", length), log::field("cut", cut)});
    outbound::ClipboardChanged message{.text = std::move(fitted), .seq = host.next_outbound_seq(), .ts = unix_millis()};
    auto payload = encode(message);
    if (!payload) {
      log::warn(kTarget, "clipboard: publikacja nieudana", {log::field("error", payload.error())});
      continue;
    }
    std::string bytes = std::move(*payload);
    const DataDelivery delivery = delivery_of(message);
    std::optional<Result<void>> sent = co_await host.send_to_controller(std::move(bytes), delivery);
    if (co_await cancelled()) co_return;
    if (!sent) continue;  // the room or the control went away meanwhile
    if (!*sent) {
      log::warn(kTarget, "clipboard: publikacja nieudana",
                {log::field("error", fmt::format("publish_data(clipboard): {}", sent->error()))});
      continue;
    }
    if (cut) {
      std::string code = "clipboard_truncated";
      std::string words =
          fmt::format("Tekst ze schowka ucznia był za długi ({} bajtów) — wysłano tylko jego początek.", length);
      co_await host.notify_controller(std::move(code), std::move(words));
      if (co_await cancelled()) co_return;
    }
  }
}

}  // namespace zelbra::media
