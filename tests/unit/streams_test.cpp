// The cursor and clipboard streams against a fake room manager, pointer and clipboard,
// with millisecond timings. Quiet periods are measured in reads of the fakes, not in
// wall time: "nothing more was sent" is checked after the stream has looked again.
#include "media/streams.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <functional>

#include "logging/log.hpp"
#include "util/text.hpp"
#include "media/data_messages.hpp"
#include "support/run_coro.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_pointer_source.hpp"
#include "support/fake_stream_host.hpp"

namespace zelbra::media {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::FakeClipboard;
using testing::FakePointerSource;
using testing::FakeStreamHost;

// Makes a square image of opaque black pixels. The hash comes from the caller and not from the
// pixels, so a test decides which images count as the same.
PointerImage image_of(std::uint32_t side, std::uint64_t hash, std::int32_t hot = 0) {
  PointerImage image;
  image.width = image.height = side;
  image.hot_x = image.hot_y = hot;
  image.argb.assign(static_cast<std::size_t>(side) * side, 0xff000000);
  image.hash = hash;
  return image;
}

// Drives one stream coroutine per test. Nothing runs the io_context outside run_until, so the
// coroutine does not resume between those calls, and a test can change the fakes, wait for a
// condition and then look at what the fake host collected. One signal and one pair of flags track
// the stream, so a test starts at most one.
class StreamTest : public ::testing::Test {
 protected:
  // The running coroutine uses the fakes, so it has to end before the members are destroyed.
  void TearDown() override { stop(); }

  void start_cursor() {
    spawn(run_cursor_stream(host, pointer, pool, CursorStreamTimings{.tick = 2ms}));
  }
  void start_clipboard() {
    spawn(run_clipboard_stream(host, clipboard, pool, ClipboardStreamTimings{.poll = 2ms}));
  }

  // The limit turns a stream that hangs into a failed assertion instead of a test run that never
  // ends.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testing::run_loop_until(ctx, done, limit);
  }
  // Lets the cursor stream read the pointer a few more times.
  void let_cursor_look() {
    // Five reads and not one: a tick already under way may have read the pointer before the test
    // changed it, so a single further read would not prove that the change was seen.
    const int target = pointer.position_reads() + 5;
    ASSERT_TRUE(run_until([&] { return pointer.position_reads() >= target; }));
  }
  void let_clipboard_look() {
    const int target = clipboard.read_count() + 5;
    ASSERT_TRUE(run_until([&] { return clipboard.read_count() >= target; }));
  }
  void let_host_be_asked() {
    // Counts the checks for consent instead of reads. It is for states in which the stream must
    // read nothing, where waiting for reads would run into the limit.
    const int target = host.active_checks + 5;
    ASSERT_TRUE(run_until([&] { return host.active_checks >= target; }));
  }
  bool sent_at_least(std::size_t count) {
    // More messages than asked for also satisfy this, so tests that forbid extra ones let the
    // stream look again and then compare the exact size.
    return run_until([&] { return host.sent.size() >= count; });
  }
  bj::object message(std::size_t index) const { return bj::parse(host.sent.at(index).payload).as_object(); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < host.sent.size(); ++i) out.emplace_back(message(i).at("t").as_string());
    return out;
  }

  void stop() {
    // Without a started stream finished_ would never become true, and the wait below would last
    // the full ten seconds.
    if (!spawned_ || finished_) return;
    // Asio coroutines react by default only to terminal cancellation. The signal is just a
    // request: the loop must run on until the completion handler has set finished_.
    signal_.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(run_until([&] { return finished_; })) << "the stream ends when cancelled";
  }

  FakeStreamHost host;
  FakePointerSource pointer;
  FakeClipboard clipboard;
  BlockingPool pool{1};
  // Declared after the fakes and therefore destroyed before them, along with any handlers it still
  // holds.
  asio::io_context ctx;

 private:
  void spawn(asio::awaitable<void> task) {
    spawned_ = true;
    // The slot is bound to the completion handler, which is where co_spawn looks for it. The
    // handler ignores its exception, so a stream that ends by throwing counts as finished as well.
    asio::co_spawn(ctx, std::move(task),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr) { finished_ = true; }));
  }

  asio::cancellation_signal signal_;
  bool spawned_ = false;
  bool finished_ = false;
};

// --- cursor ---------------------------------------------------------------------------

using CursorStream = StreamTest;

TEST_F(CursorStream, ReadsAndSendsNothingWithoutActiveConsentOrScreenSize) {
  pointer.place(PixelPoint{10, 10});
  pointer.show(image_of(32, 1));
  host.active = false;
  start_cursor();
  let_host_be_asked();
  EXPECT_EQ(pointer.position_reads(), 0);
  EXPECT_EQ(pointer.image_reads(), 0);

  host.active = true;
  // Consent is active now, but a width of 0 leaves nothing to divide x by, so the size must count
  // as unknown.
  host.screen = FrameSize{0, 1080};
  let_host_be_asked();
  EXPECT_EQ(pointer.position_reads(), 0);
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(CursorStream, FirstTickSendsTheShapeThenThePositionAndARestingPointerNothingMore) {
  // 2500 of 10000 and 1250 of 5000 are both exactly 0.25, which a double holds without rounding,
  // so the checks below can compare for equality.
  host.screen = FrameSize{10000, 5000};
  pointer.place(PixelPoint{2500, 1250});
  pointer.show(image_of(256, 7, 20));
  start_cursor();
  ASSERT_TRUE(sent_at_least(2));

  const bj::object shape = message(0);
  EXPECT_EQ(shape.at("t"), "cursor_shape");
  EXPECT_EQ(shape.at("seq"), 1);
  // The 256 pixel side is halved to 128, and the hot spot must shrink with it, from 20 to 10, or
  // the pointer would be drawn beside the place it points at.
  EXPECT_EQ(shape.at("width"), 128);
  EXPECT_EQ(shape.at("height"), 128);
  EXPECT_EQ(shape.at("hot_x").to_number<double>(), 10.0);
  EXPECT_FALSE(shape.at("png_base64").as_string().empty());
  // A shape goes out once per change, so a lost one would not be made good. A lost position is
  // replaced by the next move, hence the lossy delivery further down.
  EXPECT_EQ(host.sent[0].delivery, DataDelivery::Reliable);

  // Shapes and positions share one counter, so the position that follows shape 1 has number 2.
  const bj::object position = message(1);
  EXPECT_EQ(position.at("t"), "cursor_pos");
  EXPECT_EQ(position.at("seq"), 2);
  EXPECT_EQ(position.at("x").to_number<double>(), 0.25);
  EXPECT_EQ(position.at("y").to_number<double>(), 0.25);
  EXPECT_EQ(position.at("kind"), "default");
  EXPECT_EQ(host.sent[1].delivery, DataDelivery::Lossy);

  let_cursor_look();
  EXPECT_EQ(host.sent.size(), 2u) << "a resting pointer costs nothing";

  pointer.place(PixelPoint{2504, 1252});  // 0.0004 of the width and height
  let_cursor_look();
  EXPECT_EQ(host.sent.size(), 2u) << "moves below 0.0005 are not sent";

  pointer.place(PixelPoint{2510, 1250});  // 0.001 of the width from the last one sent
  ASSERT_TRUE(sent_at_least(3));
  EXPECT_EQ(message(2).at("t"), "cursor_pos");
  EXPECT_EQ(message(2).at("seq"), 3);
  let_cursor_look();
  EXPECT_EQ(host.sent.size(), 3u);
}

TEST_F(CursorStream, PositionsAreClampedToTheScreen) {
  host.screen = FrameSize{1000, 1000};
  pointer.place(PixelPoint{-40, 2500});  // a pointer on a neighbouring monitor
  start_cursor();
  ASSERT_TRUE(sent_at_least(1));
  // The raw quotients are -40 / 1000 = -0.04 and 2500 / 1000 = 2.5, held to the ends of the range
  // 0 to 1. No image was shown in this test, so message 0 is already the position.
  EXPECT_EQ(message(0).at("x").to_number<double>(), 0.0);
  EXPECT_EQ(message(0).at("y").to_number<double>(), 1.0);
}

TEST_F(CursorStream, AnImageShownAgainAfterAnotherIsSentAgain) {
  pointer.place(PixelPoint{100, 100});
  pointer.show(image_of(32, 1));
  start_cursor();
  ASSERT_TRUE(sent_at_least(2));
  pointer.show(image_of(48, 2));
  ASSERT_TRUE(sent_at_least(3));
  // Hash 1 was sent before, but only the last shape counts. If the stream skipped every hash it
  // had ever sent, the receiver would keep showing the 48 pixel image.
  pointer.show(image_of(32, 1));
  ASSERT_TRUE(sent_at_least(4));
  let_cursor_look();

  EXPECT_EQ(kinds(), (std::vector<std::string>{"cursor_shape", "cursor_pos", "cursor_shape", "cursor_shape"}));
  EXPECT_EQ(message(2).at("width"), 48);
  EXPECT_EQ(message(3).at("width"), 32);
  EXPECT_EQ(message(3).at("seq"), 4);
}

TEST_F(CursorStream, AnImageThatCannotBeRenderedIsTriedAgainAndDoesNotStopThePosition) {
  pointer.place(PixelPoint{100, 100});
  PointerImage broken = image_of(32, 1);
  // A 32 by 32 image needs 1024 pixels; with 3 it cannot be rendered.
  broken.argb.resize(3);
  pointer.show(broken);
  start_cursor();
  ASSERT_TRUE(sent_at_least(1));
  EXPECT_EQ(message(0).at("t"), "cursor_pos");

  pointer.show(image_of(32, 1));  // same hash, now readable: the failed one was not recorded
  ASSERT_TRUE(sent_at_least(2));
  EXPECT_EQ(message(1).at("t"), "cursor_shape");
}

TEST_F(CursorStream, WithoutARoomNothingIsSentButWhatWasSeenCountsAsSent) {
  host.joined = false;
  pointer.place(PixelPoint{100, 100});
  pointer.show(image_of(32, 1));
  start_cursor();
  let_cursor_look();
  EXPECT_TRUE(host.sent.empty());

  host.joined = true;
  let_cursor_look();
  EXPECT_TRUE(host.sent.empty()) << "the unchanged shape and position are not sent again";
  pointer.place(PixelPoint{500, 100});
  ASSERT_TRUE(sent_at_least(1));
  EXPECT_EQ(message(0).at("t"), "cursor_pos");
  // The unsent shape and position used up 1 and 2, so the first message that leaves has number 3.
  EXPECT_EQ(message(0).at("seq"), 3) << "the counter went on while no room was joined";
}

TEST_F(CursorStream, TheLastShapeSurvivesAPauseOfTheConsent) {
  pointer.place(PixelPoint{100, 100});
  pointer.show(image_of(32, 1));
  start_cursor();
  ASSERT_TRUE(sent_at_least(2));

  host.active = false;
  let_host_be_asked();
  // The count is taken only after a first wait, because a tick under way when the consent was
  // withdrawn may still finish its read.
  const int reads = pointer.position_reads();
  let_host_be_asked();
  EXPECT_EQ(pointer.position_reads(), reads) << "nothing is read while paused";

  pointer.place(PixelPoint{900, 700});
  host.active = true;
  ASSERT_TRUE(sent_at_least(3));
  let_cursor_look();
  // The hash of the last shape outlives the pause, so the moved pointer brings a position and no
  // second shape.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"cursor_shape", "cursor_pos", "cursor_pos"}));
}

TEST_F(CursorStream, SendingErrorsAreDroppedAndTheStreamGoesOn) {
  host.send_failure = "data channel closed";
  pointer.place(PixelPoint{100, 100});
  pointer.show(image_of(32, 1));
  start_cursor();
  let_cursor_look();
  host.send_failure.reset();
  pointer.place(PixelPoint{600, 100});
  ASSERT_TRUE(sent_at_least(1));
  EXPECT_EQ(message(0).at("t"), "cursor_pos");
  // The shape and position that failed took 1 and 2 and are not tried again; only the new position
  // goes out.
  EXPECT_EQ(message(0).at("seq"), 3);
}

// --- clipboard ------------------------------------------------------------------------

using ClipboardStream = StreamTest;

TEST_F(ClipboardStream, ReadsNothingWithoutActiveConsent) {
  host.active = false;
  clipboard.set("secret");
  start_clipboard();
  let_host_be_asked();
  // Checks the reads and not just the messages: without consent the clipboard must not even be
  // looked at.
  EXPECT_EQ(clipboard.read_count(), 0);
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(ClipboardStream, SendsChangesAfterTheFirstReadOnceEach) {
  log::Capture logs;
  // The counter holds the last number given out, so the first message gets 42 and the next 43.
  host.outbound_seq = 41;
  clipboard.set("already there");
  start_clipboard();
  let_clipboard_look();
  EXPECT_TRUE(host.sent.empty()) << "the text found when control begins is not sent";

  clipboard.set("zażółć gęślą");
  ASSERT_TRUE(sent_at_least(1));
  const bj::object changed = message(0);
  EXPECT_EQ(changed.at("t"), "clipboard_changed");
  EXPECT_EQ(changed.at("text"), "zażółć gęślą");
  EXPECT_EQ(changed.at("seq"), 42);
  EXPECT_EQ(host.sent[0].delivery, DataDelivery::Reliable);
  EXPECT_TRUE(logs.contains("clipboard: mirror ucznia → nauczyciel"));
  // The logged length counts bytes: these 12 characters take 19, since seven of them are two bytes
  // long.
  EXPECT_TRUE(logs.contains("len=" + std::to_string(std::string("zażółć gęślą").size())));

  let_clipboard_look();
  clipboard.set("");
  // Each state needs its own look, or the empty clipboard could be overwritten before the stream
  // had seen it.
  let_clipboard_look();
  clipboard.set("zażółć gęślą");  // same as the last text seen: emptying did not replace it
  let_clipboard_look();
  EXPECT_EQ(host.sent.size(), 1u);

  clipboard.set("next");
  ASSERT_TRUE(sent_at_least(2));
  EXPECT_EQ(message(1).at("text"), "next");
  EXPECT_EQ(message(1).at("seq"), 43);
  // The log may name the length of a text but never its content, and this word would give it away.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("gęślą"), std::string::npos) << line;
}

TEST_F(ClipboardStream, ReadFailuresAndMissingTextAreLoggedAtDebugAndPrimeAsEmpty) {
  log::Capture logs;
  clipboard.fail_reads("clipboard owner did not answer");
  start_clipboard();
  let_clipboard_look();
  // Ends the failure without setting a text, so the stream moves from a failed read to a clipboard
  // with no text, and both reasons have to reach the log.
  clipboard.fail_reads(std::nullopt);  // still no text at all
  let_clipboard_look();
  EXPECT_TRUE(host.sent.empty());
  bool failure_logged = false, no_text_logged = false;
  // How often each reason is logged is left open: every matching line must be at debug level, and
  // each reason must appear at least once.
  for (const auto& line : logs.lines()) {
    if (line.find("clipboard: odczyt nieudany") == std::string::npos) continue;
    EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
    failure_logged |= line.find("clipboard owner did not answer") != std::string::npos;
    no_text_logged |= line.find("no text") != std::string::npos;
  }
  EXPECT_TRUE(failure_logged);
  EXPECT_TRUE(no_text_logged);

  // Nothing readable when control began: the first copy afterwards is the student's
  // new text, and it goes to the teacher.
  clipboard.set("first");
  ASSERT_TRUE(sent_at_least(1));
  EXPECT_EQ(message(0).at("text"), "first");
}

TEST_F(ClipboardStream, AnEmptyClipboardWhenControlBeginsLetsTheFirstCopyThrough) {
  start_clipboard();  // nothing on the clipboard at all
  let_clipboard_look();
  EXPECT_TRUE(host.sent.empty());
  // The look that found nothing still counts as the first read. If the stream waited for a text
  // before it took its starting state, this copy would be swallowed as that state.
  clipboard.set("schowek ąę");
  ASSERT_TRUE(sent_at_least(1));
  EXPECT_EQ(message(0).at("text"), "schowek ąę");
}

TEST_F(ClipboardStream, GoesToTheControllerAloneAndALongTextIsCutToOneMessage) {
  log::Capture logs;
  clipboard.set("before");
  start_clipboard();
  let_clipboard_look();
  // Quotes and control characters grow when escaped; the message must still fit.
  std::string long_text;
  // Each round adds 5 bytes, 20000 in all. In JSON the quote becomes 2 bytes and the control
  // character 6, so a round grows to 11 bytes and the whole text to 44000; a cut by raw length
  // would misjudge the message.
  for (int i = 0; i < 4000; ++i) long_text += "ż\"\x01x";
  clipboard.set(long_text);
  ASSERT_TRUE(sent_at_least(1));
  EXPECT_EQ(host.sent[0].to, "teacher-1");
  EXPECT_LE(host.sent[0].payload.size(), kMaxDataMessageBytes);
  const std::string received(message(0).at("text").as_string());
  EXPECT_TRUE(long_text.starts_with(received));
  // An empty text would also pass the prefix check above, so this lower bound proves that a real
  // part was kept.
  EXPECT_GT(received.size(), kMaxDataMessageBytes / 8) << "the cut keeps as much as fits";
  // The notice may come after the message, so it is awaited separately. It names the full length,
  // 20000, and not the length of the part sent.
  ASSERT_TRUE(run_until([&] { return !host.notices.empty(); }));
  EXPECT_EQ(host.notices[0].first, "clipboard_truncated");
  EXPECT_NE(host.notices[0].second.find(std::to_string(long_text.size())), std::string::npos);

  clipboard.set("short");
  ASSERT_TRUE(sent_at_least(2));
  EXPECT_EQ(message(1).at("text"), "short");
  EXPECT_EQ(host.notices.size(), 1u) << "a text that fits is not announced as cut";
}

TEST(FitClipboardText, KeepsWholeCharactersAndFitsTheLimit) {
  // The message around an empty text, with the widest numbers.
  const std::size_t frame = encode(outbound::ClipboardChanged{.text = "", .seq = UINT32_MAX, .ts = UINT64_MAX})->size();
  struct Case {
    std::string text;
    std::size_t room;  // bytes for the text's JSON form
  };
  // Room counts escaped bytes. The 300 quotes take 2 bytes each, so 35 of them fit in 70; 10 bytes
  // hold two four-byte emoji and not a part of the third; 15 bytes hold two control characters of
  // 6 bytes, as a third would need 18.
  const std::vector<Case> cases = {
      {"", 100}, {"abc", 100}, {std::string(500, 'a'), 100}, {"ąęśćżźół" + std::string(300, 'x'), 40},
      {std::string(300, '"'), 70}, {"\x01\x02\x03 zażółć", 15}, {"🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂", 10},
  };
  for (const auto& base : cases) {
    const struct {
      std::string text;
      std::size_t limit;
    } c{base.text, frame + base.room};
    const std::string fitted = fit_clipboard_text(c.text, c.limit);
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_TRUE(c.text.starts_with(fitted));
    EXPECT_TRUE(text::is_valid_utf8(fitted));
    // Encoded with the widest seq and ts, so a text that fits here also fits with smaller numbers.
    auto encoded = encode(outbound::ClipboardChanged{.text = fitted, .seq = UINT32_MAX, .ts = UINT64_MAX});
    ASSERT_TRUE(encoded.ok());
    EXPECT_LE(encoded->size(), c.limit);
    if (fitted.size() < c.text.size()) {
      // One more whole character would not have fitted.
      std::size_t next = fitted.size() + 1;
      while (next < c.text.size() && (static_cast<unsigned char>(c.text[next]) & 0xc0) == 0x80) ++next;
      // The loop above steps over UTF-8 continuation bytes, whose top two bits are 10, so the
      // longer text also ends on a whole character and fails for its size alone.
      auto longer = encode(outbound::ClipboardChanged{.text = c.text.substr(0, next), .seq = UINT32_MAX, .ts = UINT64_MAX});
      EXPECT_GT(longer->size(), c.limit);
    }
  }
}

TEST_F(ClipboardStream, SendFailuresAreWarnedWithoutTheText) {
  log::Capture logs;
  clipboard.set("before");
  start_clipboard();
  let_clipboard_look();
  host.send_failure = "data channel closed";
  clipboard.set("private words");
  ASSERT_TRUE(run_until([&] { return logs.contains("clipboard: publikacja nieudana"); }));
  EXPECT_TRUE(logs.contains("publish_data(clipboard): data channel closed"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("private words"), std::string::npos) << line;

  // The failed text counts as seen; the next change goes out.
  host.send_failure.reset();
  // Gives a retry time to show itself before the check that nothing was sent.
  let_clipboard_look();
  EXPECT_TRUE(host.sent.empty());
  clipboard.set("later");
  ASSERT_TRUE(sent_at_least(1));
  EXPECT_EQ(message(0).at("text"), "later");
}

TEST_F(ClipboardStream, WithoutARoomNothingIsSentOrLoggedAndTheTextCountsAsSeen) {
  log::Capture logs;
  host.joined = false;
  clipboard.set("before");
  start_clipboard();
  let_clipboard_look();
  clipboard.set("while away");
  let_clipboard_look();
  EXPECT_FALSE(logs.contains("clipboard: mirror ucznia"));
  // The cursor stream differs here: its numbers go on while no room is joined.
  EXPECT_EQ(host.outbound_seq, 0u) << "no number of the shared counter is spent without a room";

  host.joined = true;
  let_clipboard_look();
  EXPECT_TRUE(host.sent.empty());
  clipboard.set("back");
  ASSERT_TRUE(sent_at_least(1));
  EXPECT_EQ(message(0).at("text"), "back");
  EXPECT_EQ(message(0).at("seq"), 1);
}

TEST_F(ClipboardStream, TextThatIsNotUtf8IsWarnedAndNotSent) {
  log::Capture logs;
  clipboard.set("before");
  start_clipboard();
  let_clipboard_look();
  // The byte 0xff occurs nowhere in valid UTF-8. The text must end in the same warning as a failed
  // send, not in a damaged message.
  clipboard.set(std::string("bad \xff byte"));
  ASSERT_TRUE(run_until([&] { return logs.contains("clipboard: publikacja nieudana"); }));
  EXPECT_TRUE(host.sent.empty());
}

}  // namespace
}  // namespace zelbra::media
