// The frame pump and its BGRA → I420 converter, over a scripted capture source and the
// recording room.
#include "media/frame_pump.hpp"

#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "logging/log.hpp"
#include "support/fake_room.hpp"
#include "support/run_coro.hpp"

namespace zelbra::media {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pixels lie in memory as B, G, R, A. The default timestamp is 1 because 0 means "no timestamp" to
// the converter, which would then put in the current time.
CapturedFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                          std::int64_t timestamp_us = 1) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {b, g, r, 0xff});
  return CapturedFrame::owning(std::move(pixels), width, height, timestamp_us);
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(I420Converter, RejectsABufferOfTheWrongLength) {
  I420Converter converter;
  auto frame = CapturedFrame::owning(std::vector<std::uint8_t>(100), 1920, 1080);
  auto converted = converter.convert(frame);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), "BGRA buffer size mismatch: 100 vs 1920x1080*4");

  // A 0x0 picture needs 0 bytes, so comparing lengths alone would not refuse an empty buffer.
  CapturedFrame empty{.width = 0, .height = 0};
  EXPECT_FALSE(converter.convert(empty)) << "nothing to encode";
}

TEST(I420Converter, ProducesStudioRangeI420WithRoundedUpChroma) {
  I420Converter converter;
  struct Case {
    std::uint8_t b, g, r, y;
  };
  // BT.601 studio range, as libyuv's ARGBToI420 writes it: grey chroma is 128.
  for (const Case& c : {Case{255, 255, 255, 235}, Case{0, 0, 0, 16}}) {
    // At 3x3 the chroma planes are (3 + 1) / 2 = 2 samples wide and high, so 4 samples each;
    // rounding down would lose the last column and row. The source frame is a temporary, so the
    // planes checked below can't lean on its pixels.
    auto converted = converter.convert(solid_frame(3, 3, c.b, c.g, c.r));
    ASSERT_TRUE(converted) << converted.error();
    const I420Frame& frame = *converted;
    EXPECT_EQ(frame.stride_y, 3u);
    EXPECT_EQ(frame.stride_u, 2u);
    EXPECT_EQ(frame.stride_v, 2u);
    ASSERT_EQ(frame.y.size(), 9u);
    ASSERT_EQ(frame.u.size(), 4u);
    ASSERT_EQ(frame.v.size(), 4u);
    for (auto value : frame.y) EXPECT_EQ(value, c.y);
    for (auto value : frame.u) EXPECT_EQ(value, 128);
    for (auto value : frame.v) EXPECT_EQ(value, 128);
  }
}

TEST(I420Converter, MatchesLibyuvOnAnOddSizedPicture) {
  std::vector<std::uint8_t> pixels;
  // The cast wraps at 256, which gives neighbouring pixels unlike values: i = 6 gives 233, i = 7
  // gives 270 - 256 = 14. Swapped channels or a wrong stride would show up.
  for (int i = 0; i < 5 * 3 * 4; ++i) pixels.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  auto frame = CapturedFrame::owning(std::move(pixels), 5, 3, 7);
  std::vector<std::uint8_t> y(15), u(6), v(6);
  // The source stride is 5 pixels * 4 bytes = 20. Chroma is 3 wide and 2 high for a 5x3 picture,
  // hence the 6 bytes in u and v.
  ASSERT_EQ(libyuv::ARGBToI420(frame.data.data(), 20, y.data(), 5, u.data(), 3, v.data(), 3, 5, 3), 0);

  I420Converter converter;
  auto converted = converter.convert(frame);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(std::vector<std::uint8_t>(converted->y.begin(), converted->y.end()), y);
  EXPECT_EQ(std::vector<std::uint8_t>(converted->u.begin(), converted->u.end()), u);
  EXPECT_EQ(std::vector<std::uint8_t>(converted->v.begin(), converted->v.end()), v);
  EXPECT_EQ(converted->timestamp_us, 7);
}

TEST(I420Converter, AlternatesTwoBuffersSoTheLastFrameHandedOutStaysIntact) {
  I420Converter converter;
  auto white = converter.convert(solid_frame(4, 2, 255, 255, 255));
  auto black = converter.convert(solid_frame(4, 2, 0, 0, 0));
  ASSERT_TRUE(white && black);
  EXPECT_NE(white->y.data(), black->y.data());
  EXPECT_EQ(white->y[0], 235) << "the previous frame was overwritten";
  // The third conversion goes back to the first buffer, so white's planes are overwritten from
  // here on. A frame handed out stays intact through one further conversion, not two.
  auto third = converter.convert(solid_frame(4, 2, 0, 0, 0));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->y.data(), white->y.data()) << "buffers are reused, not reallocated";
}

TEST(I420Converter, StampsAFrameWithoutTimestampWithTheCurrentTime) {
  I420Converter converter;
  const auto before = now_us();
  auto converted = converter.convert(solid_frame(2, 2, 1, 2, 3, 0));
  const auto after = now_us();
  ASSERT_TRUE(converted);
  EXPECT_GE(converted->timestamp_us, before);
  EXPECT_LE(converted->timestamp_us, after);
}

TEST(FramePump, IntervalIsWholeMillisecondsPerFrame) {
  struct Case {
    std::uint32_t fps;
    long long ms;
  };
  // The division drops the fraction: 1000 / 15 = 66.7 gives 66 and 1000 / 24 = 41.7 gives 41. A
  // rate of 0 is treated as 1, which avoids dividing by zero.
  for (auto c : {Case{0, 1000}, Case{1, 1000}, Case{2, 500}, Case{15, 66}, Case{20, 50}, Case{24, 41}, Case{60, 16}}) {
    EXPECT_EQ(pump_interval(c.fps).count(), c.ms) << c.fps << " fps";
  }
}

// Delivers frames on a fixed schedule (late deliveries catch up, like a capture queue
// that filled while nobody read), after failing the first `failures` calls.
class ScriptedCapturer final : public ScreenCapturer {
 public:
  explicit ScriptedCapturer(std::chrono::milliseconds period) : period_(period) {}

  asio::awaitable<Result<void>> start(std::optional<FrameSize>, std::uint32_t) override { co_return Result<void>{}; }
  asio::awaitable<void> stop() override { co_return; }
  FrameSize dims() const override { return {4, 2}; }

  asio::awaitable<Result<CapturedFrame>> next_frame() override {
    calls.push_back(Clock::now());
    if (failures > 0) {
      --failures;
      co_return fail("capturer not started");
    }
    // The schedule starts at the first call that does not fail, so the first frame is due at once
    // and scripted failures use up none of it.
    if (next_due_ == Clock::time_point{}) next_due_ = Clock::now();
    // Once the listed sizes are used up, the timer is set to a time that never comes, and the call
    // waits until it is cancelled.
    if (only_sizes && delivered >= sizes.size()) next_due_ = Clock::time_point::max();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, next_due_);
    // as_tuple hands the error over as a value, so a cancelled wait becomes a Cancelled result
    // instead of an exception.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::Cancelled, "cancelled");
    // Counts on from the last due time, not from now: with a 20 ms period, a reader that comes 50
    // ms late finds the overdue frames ready without waiting. Adding to max() would overflow.
    if (next_due_ != Clock::time_point::max()) next_due_ += period_;
    const FrameSize size = delivered < sizes.size() ? sizes[delivered] : FrameSize{4, 2};
    ++delivered;
    co_return solid_frame(size.width, size.height, 10, 20, 30);
  }

  int failures = 0;
  std::vector<FrameSize> sizes;  // of the first frames; later ones are 4x2
  bool only_sizes = false;       // deliver nothing after those
  std::size_t delivered = 0;
  // Failed calls are stamped too, which lets a test measure the pause between retries.
  std::vector<Clock::time_point> calls;

 private:
  std::chrono::milliseconds period_;
  Clock::time_point next_due_{};
};

// Runs the real pump on the test's own thread against a scripted capturer and a fake room. A test
// calls use_capturer(), then start(), lets time pass with run_for() and ends with
// cancel_and_finish(). The pump makes progress only while ctx_ is being run.
class FramePumpRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto published = testing::run_coro(ctx_, room_.publish_screen_track({.resolution = {4, 2}}));
    ASSERT_TRUE(published);
    publication_ = *published;
  }

  // The slot takes over the capturer, but the object itself does not move, so the reference holds
  // until the slot gets another one.
  ScriptedCapturer& use_capturer(std::chrono::milliseconds period) {
    auto capturer = std::make_unique<ScriptedCapturer>(period);
    auto& ref = *capturer;
    slot_.capturer = std::move(capturer);
    return ref;
  }

  // An empty publication stands for the one published in SetUp(); another id makes the pushes
  // fail.
  void start(std::uint32_t fps, std::chrono::milliseconds retry_pause = 500ms, std::string publication = {}) {
    FramePumpTarget target{.room = room_owner_,
                           .publication_id = publication.empty() ? publication_ : publication,
                           .fps = fps,
                           .screen_size = &size_};
    asio::co_spawn(ctx_, run_frame_pump(slot_, target, pool_, retry_pause),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr error) {
                     finished_ = true;
                     error_ = error;
                   }));
  }

  void run_for(std::chrono::milliseconds duration) {
    // A context that has run out of work stays stopped, and run_for() would return at once without
    // this.
    ctx_.restart();
    ctx_.run_for(duration);
  }

  // Cancels the pump and runs until it has ended; false when it did not end in time.
  bool cancel_and_finish(std::chrono::milliseconds limit = 2000ms) {
    // Posted so that the signal is emitted from within ctx_, between the pump's own steps and not
    // before the context runs again.
    asio::post(ctx_, [this] { signal_.emit(asio::cancellation_type::terminal); });
    const auto deadline = Clock::now() + limit;
    while (!finished_ && Clock::now() < deadline) run_for(10ms);
    // The completion handler sets finished_ for an exception as well; rethrowing it makes the test
    // fail instead of passing as a normal end.
    if (error_) std::rethrow_exception(error_);
    return finished_;
  }

  asio::io_context ctx_;
  BlockingPool pool_{1};  // after ctx_: joins before the context goes away
  std::shared_ptr<testing::FakeRoom> room_owner_ = std::make_shared<testing::FakeRoom>();
  // Bound to what room_owner_ points to, so it must be declared after it.
  testing::FakeRoom& room_ = *room_owner_;
  CapturerSlot slot_;
  ScreenSizeCell size_;
  std::string publication_;
  asio::cancellation_signal signal_;
  bool finished_ = false;
  std::exception_ptr error_;
};

TEST_F(FramePumpRun, ThrottlesToThePresetRate) {
  // A frame every 41 ms is faster than the 66 ms interval at 15 fps. In 1500 ms there is time for
  // about 22 pushes, so the floor of 12 below leaves room for a slow machine.
  auto& capturer = use_capturer(41ms);  // about 24 frames per second
  start(15);
  run_for(1500ms);
  ASSERT_TRUE(cancel_and_finish());

  auto pushes = room_.push_times();
  // Without enough pushes the loop over the gaps would check nothing and still pass.
  ASSERT_GE(pushes.size(), 5u);
  // Stamps are taken after the conversion; a few milliseconds of its jitter are allowed.
  for (std::size_t i = 1; i < pushes.size(); ++i) EXPECT_GE(pushes[i] - pushes[i - 1], 60ms) << "push " << i;
  // Faster frames are held back, not queued up: the pump keeps the preset's rate.
  EXPECT_GE(pushes.size(), 12u) << pushes.size() << " of " << capturer.delivered;
  EXPECT_EQ(room_.last_frame(), (FrameSize{4, 2}));
}

// A capture source that sends only changes: the last change before a still screen must
// reach the teacher even when it came too soon after the one before.
TEST_F(FramePumpRun, FirstFrameGoesOutAtOnceAndOneThatComesTooSoonWaitsItsTurn) {
  auto& capturer = use_capturer(50ms);
  capturer.sizes = {{4, 2}, {6, 4}};
  capturer.only_sizes = true;
  start(5);  // 200 ms between frames
  // Frame one goes out at 0 ms. Frame two arrives at 50 ms but has its turn at 200 ms, so at 100
  // ms its size is already stored while only one push has happened.
  run_for(100ms);
  EXPECT_EQ(room_.frames_pushed(publication_), 1u) << "the first frame waits for nothing";
  EXPECT_EQ(size_.load(), (FrameSize{6, 4})) << "a frame's size counts at once, before its turn";
  run_for(500ms);
  ASSERT_TRUE(cancel_and_finish());

  EXPECT_EQ(capturer.delivered, 2u);
  EXPECT_EQ(room_.frames_pushed(publication_), 2u) << "the second frame was lost";
  EXPECT_EQ(room_.last_frame(), (FrameSize{6, 4}));
  auto pushes = room_.push_times();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_GE(pushes[1] - pushes[0], 190ms);
}

TEST_F(FramePumpRun, RetriesAFailingCaptureAfterThePause) {
  log::Capture logs;
  auto& capturer = use_capturer(20ms);
  // Calls 0 and 1 fail and call 2 is the first to deliver, so two pauses of 100 ms take up about
  // 200 of the 600 ms.
  capturer.failures = 2;
  start(60, 100ms);
  run_for(600ms);
  ASSERT_TRUE(cancel_and_finish());

  ASSERT_GE(capturer.calls.size(), 3u);
  EXPECT_GE(capturer.calls[1] - capturer.calls[0], 100ms);
  EXPECT_GE(capturer.calls[2] - capturer.calls[1], 100ms);
  EXPECT_TRUE(logs.contains("next_frame failed — sleeping"));
  EXPECT_GE(room_.frames_pushed(publication_), 1u) << "frames flow once the capture works";
}

TEST_F(FramePumpRun, AFailedPushLosesOnlyThatFrame) {
  log::Capture logs;
  auto& capturer = use_capturer(20ms);
  // The retry pause of 500 ms is longer than the 400 ms run. Had the pump paused after a failed
  // push as it does after a failed capture, it could not have reached five frames.
  start(60, 500ms, "TR_gone");
  run_for(400ms);
  ASSERT_TRUE(cancel_and_finish());

  EXPECT_GE(capturer.delivered, 5u) << "the pump went on after the failures";
  EXPECT_TRUE(logs.contains("push_frame failed"));
  EXPECT_TRUE(logs.contains("no live publication TR_gone"));
}

TEST_F(FramePumpRun, CancellationEndsItWhereverItWaits) {
  // Waiting for a frame that takes long to come.
  use_capturer(10s);
  start(15);
  run_for(100ms);
  // The first frame is due at once in spite of the 10 s period; the wait that is cut short here is
  // the one for the second.
  EXPECT_TRUE(cancel_and_finish(1000ms)) << "waiting for a frame";
}

TEST_F(FramePumpRun, CancellationEndsTheWaitForAFramesTurn) {
  auto& capturer = use_capturer(20ms);
  start(1);  // the second frame waits a second
  run_for(100ms);
  // The second frame arrives after 20 ms and its turn comes at 1000 ms. Cancelling at 100 ms with
  // a limit of 500 ms ends well before that, so the pump can't have finished by simply waiting it
  // out.
  EXPECT_TRUE(cancel_and_finish(500ms)) << "holding a frame back";
  EXPECT_EQ(room_.frames_pushed(publication_), 1u);
  EXPECT_GE(capturer.delivered, 2u);
}

TEST_F(FramePumpRun, CancellationEndsTheRetryPause) {
  auto& capturer = use_capturer(20ms);
  capturer.failures = 1000;
  start(15, 10s);
  run_for(100ms);
  EXPECT_TRUE(cancel_and_finish(1000ms)) << "pausing after a failure";
  // One call means that the pump was still in its first 10 s pause when the cancellation came.
  EXPECT_EQ(capturer.calls.size(), 1u);
}

TEST_F(FramePumpRun, CancellationEndsTheWaitForTheCapturer) {
  use_capturer(20ms);
  // The guard is held to the end of the test, so the pump never gets the capturer and the
  // cancellation has to end the wait for the lock itself.
  auto guard = slot_.mutex.try_lock();  // somebody else is starting the capture
  ASSERT_TRUE(guard.owns_lock());
  start(15);
  run_for(100ms);
  EXPECT_TRUE(cancel_and_finish(1000ms)) << "waiting for the capturer's lock";
  EXPECT_EQ(room_.frames_pushed(publication_), 0u);
}

}  // namespace
}  // namespace zelbra::media
