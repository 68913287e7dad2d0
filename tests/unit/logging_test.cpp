#include <fcntl.h>
#include <gtest/gtest.h>
#include <fstream>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <charconv>
#include <set>
#include <thread>

#include "logging/file_log.hpp"
#include "logging/log.hpp"
#include "logging/sink.hpp"
#include "support/logging_fixture.hpp"

namespace zelbra::log {
namespace {

using zelbra::testing::LoggingTempDir;
using zelbra::testing::read_file;
using zelbra::testing::split_lines;
using zelbra::testing::StderrToFile;
using zelbra::testing::write_file;

constexpr std::string_view kApp = "zelbra_desktop_lib::app";

int open_output(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Removes "ESC [ ... m" sequences.
std::string strip_colours(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t esc = text.find("\x1b[", pos);
    out.append(text, pos, esc == std::string::npos ? std::string::npos : esc - pos);
    if (esc == std::string::npos) return out;
    const std::size_t end = text.find('m', esc);
    if (end == std::string::npos) return out;
    pos = end + 1;
  }
}

constexpr std::string_view kTimestampShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";

// True when the line starts with a UTC timestamp and the rest is exactly `rest`.
bool timestamp_then(std::string_view line, std::string_view rest) {
  if (line.size() != kTimestampShape.size() + rest.size()) return false;
  for (std::size_t i = 0; i < kTimestampShape.size(); ++i) {
    const char c = line[i];
    const bool ok = kTimestampShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kTimestampShape[i];
    if (!ok) return false;
  }
  return line.substr(kTimestampShape.size()) == rest;
}

// ---- filter ---------------------------------------------------------------------

struct FilterCase {
  std::string_view directives;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(LogFilter, MostSpecificDirectiveDecides) {
  const FilterCase cases[] = {
      // The default: the application's own records from DEBUG, the rest from INFO.
      {kDefaultFilter, Level::Debug, kApp, true},
      {kDefaultFilter, Level::Trace, kApp, false},
      {kDefaultFilter, Level::Debug, "zelbra_desktop_lib", true},
      {kDefaultFilter, Level::Info, "hyper::client", true},
      {kDefaultFilter, Level::Debug, "hyper::client", false},
      {kDefaultFilter, Level::Debug, "zelbra_desktop_libx", false},
      {kDefaultFilter, Level::Error, "zelbra_desktop_libx", true},
      {"warn", Level::Info, kApp, false},
      {"warn", Level::Warn, kApp, true},
      {"WARN", Level::Error, "other", true},
      // A target covers itself and what lies below it, at "::" boundaries only.
      {"zelbra_desktop_lib=debug", Level::Debug, "zelbra_desktop_lib::auth::keychain", true},
      {"zelbra_desktop_lib=debug", Level::Debug, "zelbra_desktop_libx", false},
      {"zelbra_desktop_lib::auth=trace", Level::Trace, "zelbra_desktop_lib::authx", false},
      // Without a bare level, targets that no directive names are off.
      {"zelbra_desktop_lib=debug", Level::Error, "other", false},
      // The longest target wins whatever the order.
      {"zelbra_desktop_lib::auth=trace,zelbra_desktop_lib=warn", Level::Trace,
       "zelbra_desktop_lib::auth::keychain", true},
      {"zelbra_desktop_lib::auth=trace,zelbra_desktop_lib=warn", Level::Info,
       "zelbra_desktop_lib::coordinator", false},
      {"zelbra_desktop_lib=warn,zelbra_desktop_lib::auth=trace", Level::Trace,
       "zelbra_desktop_lib::auth", true},
      {"error,zelbra_desktop_lib=info", Level::Info, kApp, true},
      // "off" silences.
      {"trace,zelbra_desktop_lib::media=off", Level::Error, "zelbra_desktop_lib::media", false},
      {"trace,zelbra_desktop_lib::media=off", Level::Trace, "zelbra_desktop_lib::mediax", true},
      {"off", Level::Error, kApp, false},
      // Among equals the later directive wins; empty items and white space are ignored.
      {"info,,warn", Level::Info, kApp, false},
      {"info,,warn", Level::Warn, kApp, true},
      {"kit=trace,kit=error", Level::Warn, "kit", false},
      {" Info , zelbra_desktop_lib = DEBUG ,", Level::Debug, kApp, true},
      {" Info , zelbra_desktop_lib = DEBUG ,", Level::Debug, "other", false},
      {"\ttrace\n", Level::Trace, "other", true},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(fmt::format("\"{}\" {} {}", c.directives, level_name(c.level), c.target));
    const auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes);
  }
}

TEST(LogFilter, DefaultFilterLetsTheApplicationDebug) {
  const Filter filter = Filter::default_filter();
  EXPECT_TRUE(filter.enabled(Level::Debug, kApp));
  EXPECT_FALSE(filter.enabled(Level::Trace, kApp));
  EXPECT_TRUE(filter.enabled(Level::Info, "tungstenite::protocol"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "tungstenite::protocol"));
}

TEST(LogFilter, RejectsInvalidDirectives) {
  const std::string_view invalid[] = {
      "verbose", "zelbra=loud", "=debug", "", " ", ",", " , ,", "info=", "a=b=debug",
      "zel bra=info", "info;debug", "info,verbose", "info debug", "zelbra_desktop_lib",
  };
  for (const std::string_view directives : invalid) {
    EXPECT_FALSE(Filter::parse(directives).has_value()) << '"' << directives << '"';
  }
}

// ---- fields and lines -----------------------------------------------------------

TEST(LogField, QuotesOnlyWhatWouldBeAmbiguous) {
  const struct {
    Field field;
    std::string_view rendered;
  } cases[] = {
      {field("k", "abc"), "abc"},
      {field("k", "/tmp/a-b_c.log"), "/tmp/a-b_c.log"},
      {field("k", "zażółć→"), "zażółć→"},
      {field("k", ""), R"("")"},
      {field("k", "a b"), R"("a b")"},
      {field("k", "a\tb"), R"("a\tb")"},
      {field("k", "line\nnext\r"), R"("line\nnext\r")"},
      {field("k", "say \"hi\""), R"("say \"hi\"")"},
      {field("k", "it's"), R"("it's")"},
      {field("k", "a=b"), R"("a=b")"},
      {field("k", "C:\\dir"), R"("C:\\dir")"},
      {field("k", "\x1b[31mred\x7f"), R"("\u001b[31mred\u007f")"},
      {field("k", std::string_view("\xff" "ab")), "\xEF\xBF\xBD" "ab"},
      {field("k", std::string("x y")), R"("x y")"},
      {field("k", true), "true"},
      {field("k", false), "false"},
      {field("k", -42), "-42"},
      {field("k", std::uint16_t{7}), "7"},
      {field("k", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {field("k", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json_field("argv", boost::json::array{"a", "b c"}), R"(["a","b c"])"},
      {json_field("k", boost::json::object{{"sessionId", "s1"}, {"n", 2}}),
       R"({"sessionId":"s1","n":2})"},
      {json_field("k", boost::json::value(nullptr)), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field.value, c.rendered);
  }
  EXPECT_EQ(field("session_id", "x").name, "session_id");
}

TEST(LogFormat, LineHoldsTimeLevelTargetMessageAndFields) {
  const std::vector<Field> fields{json_field("argv", boost::json::array{"a"}), field("cwd", "/tmp")};
  const std::string line =
      format_line(Record{Level::Info, kApp, "zelbra-desktop starting v0.1.18", fields}, false);
  EXPECT_TRUE(timestamp_then(
      line, R"(  INFO zelbra_desktop_lib::app: zelbra-desktop starting v0.1.18 argv=["a"] cwd=/tmp)"
            "\n"))
      << line;
}

TEST(LogFormat, LevelColumnAndEscapedMessage) {
  const std::vector<Field> none;
  const struct {
    Level level;
    std::string_view line;
  } levels[] = {
      {Level::Error, "T ERROR t: m\n"}, {Level::Warn, "T  WARN t: m\n"},
      {Level::Info, "T  INFO t: m\n"},  {Level::Debug, "T DEBUG t: m\n"},
      {Level::Trace, "T TRACE t: m\n"},
  };
  for (const auto& c : levels) {
    EXPECT_EQ(format_line_at(Record{c.level, "t", "m", none}, "T", false), c.line);
  }

  // One record is one line, and no escape sequence reaches the file through the text.
  const std::vector<Field> hand_made{Field{"k", "x\ny"}};
  EXPECT_EQ(format_line_at(Record{Level::Warn, "t", "a\nb\r\x1b[2Jc\td", hand_made}, "T", false),
            "T  WARN t: a\\nb\\r\\u001b[2Jc\td k=x\\ny\n");
}

TEST(LogFormat, TimestampIsUtcWithMicroseconds) {
  EXPECT_EQ(format_timestamp(1797302700, 123456), "2026-12-15T02:45:00.123456Z");
  EXPECT_EQ(format_timestamp(0, 0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_timestamp(std::numeric_limits<std::time_t>::max(), 0), "<unknown time>");
  EXPECT_EQ(now_timestamp().size(), std::string_view("2026-12-15T02:45:00.123456Z").size());
}

TEST(LogFormat, ColourOnlyAroundLevelAndTarget) {
  const std::vector<Field> fields{field("e", "x")};
  const Record record{Level::Info, "t", "m", fields};
  EXPECT_EQ(format_line_at(record, "T", true), "T \x1b[32m INFO\x1b[0m \x1b[2mt:\x1b[0m m e=x\n");
  EXPECT_EQ(format_line_at(record, "T", false), "T  INFO t: m e=x\n");
}

// ---- rotating writer ------------------------------------------------------------

TEST(LogRotation, RotatesBeforeTheRecordThatWouldPassTheLimit) {
  const struct {
    std::size_t existing;
    std::size_t record;
    bool rotates;
  } cases[] = {
      {5'242'870, 20, true},   // would pass the limit: the line starts a fresh file
      {5'242'870, 10, false},  // reaches the limit exactly: no rotation yet
      {0, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} + {}", c.existing, c.record));
    LoggingTempDir dir;
    const std::string old(c.existing, 'o');
    if (c.existing > 0) write_file(dir / "main.log", old);
    auto writer = RotatingWriter::open(dir / "main.log");
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_EQ((*writer)->size(), c.existing);

    const std::string line = std::string(c.record - 1, 'n') + "\n";
    const auto written = (*writer)->write(line);
    ASSERT_TRUE(written) << written.error();
    if (c.rotates) {
      EXPECT_EQ(read_file(dir / "main.log.1"), old);
      EXPECT_EQ(read_file(dir / "main.log"), line);
      EXPECT_EQ((*writer)->size(), line.size());
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "main.log.1"));
      EXPECT_EQ(read_file(dir / "main.log"), old + line);
      EXPECT_EQ((*writer)->size(), old.size() + line.size());
    }
  }
}

TEST(LogRotation, ReplacesTheOlderGeneration) {
  LoggingTempDir dir;
  write_file(dir / "main.log.1", "older generation\n");
  write_file(dir / "main.log", std::string(100, 'a'));
  auto writer = RotatingWriter::open(dir / "main.log", 120);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE((*writer)->write(std::string(29, 'b') + "\n"));
  EXPECT_EQ(read_file(dir / "main.log.1"), std::string(100, 'a'));
  EXPECT_EQ(read_file(dir / "main.log"), std::string(29, 'b') + "\n");
}

TEST(LogRotation, OversizedRecordIsWrittenWholeWithoutDiscardingTheOlderGeneration) {
  LoggingTempDir dir;
  write_file(dir / "main.log.1", "older generation\n");
  auto writer = RotatingWriter::open(dir / "main.log", 64);
  ASSERT_TRUE(writer) << writer.error();
  const std::string big = std::string(199, 'x') + "\n";
  ASSERT_TRUE((*writer)->write(big));
  EXPECT_EQ(read_file(dir / "main.log"), big);
  EXPECT_EQ(read_file(dir / "main.log.1"), "older generation\n");
  EXPECT_EQ((*writer)->size(), big.size());

  // The next record rotates as usual.
  ASSERT_TRUE((*writer)->write("next\n"));
  EXPECT_EQ(read_file(dir / "main.log.1"), big);
  EXPECT_EQ(read_file(dir / "main.log"), "next\n");
}

TEST(LogRotation, OpenAppendsToAnExistingFileAndCreatesMissingOnes) {
  LoggingTempDir dir;
  write_file(dir / "main.log", "abc");
  {
    auto writer = RotatingWriter::open(dir / "main.log");
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_EQ((*writer)->size(), 3u);
    ASSERT_TRUE((*writer)->write("def\n"));
  }
  EXPECT_EQ(read_file(dir / "main.log"), "abcdef\n");

  // A new file is private whatever the umask, and one an older version left readable
  // to others is made private.
  ASSERT_EQ(::chmod((dir / "main.log").c_str(), 0644), 0);
  const mode_t saved = ::umask(0);
  auto created = RotatingWriter::open(dir / "new.log");
  auto reopened = RotatingWriter::open(dir / "main.log");
  ::umask(saved);
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*created)->size(), 0u);
  for (const char* name : {"new.log", "main.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  auto missing = RotatingWriter::open(dir / "no-such-dir" / "main.log");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST(LogRotation, FailedRenameKeepsWritingToTheOldFileAndRetries) {
  LoggingTempDir dir;
  write_file(dir / "main.log", std::string(50, 'a'));
  // A non-empty directory in the way of the rename.
  std::filesystem::create_directory(dir / "main.log.1");
  write_file(dir / "main.log.1" / "keep", "x");
  auto writer = RotatingWriter::open(dir / "main.log", 60);
  ASSERT_TRUE(writer) << writer.error();

  StderrToFile err(dir / "stderr.txt");
  const bool first_ok = (*writer)->write("first record\n").ok();
  const bool second_ok = (*writer)->write("second record\n").ok();
  const std::string printed = err.finish();

  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
  // One message per attempt: the size was not reset, so the second record tried again.
  const auto messages = split_lines(printed);
  ASSERT_EQ(messages.size(), 2u) << printed;
  for (const std::string& message : messages) {
    EXPECT_TRUE(message.starts_with("zelbra-desktop: rotacja logu nieudana: ")) << message;
    EXPECT_GT(message.size(), std::string_view("zelbra-desktop: rotacja logu nieudana: ").size());
  }
  EXPECT_TRUE(printed.ends_with("\n"));
  const std::string expected = std::string(50, 'a') + "first record\nsecond record\n";
  EXPECT_EQ(read_file(dir / "main.log"), expected);
  EXPECT_EQ((*writer)->size(), expected.size());

  // With the obstacle gone, the next record rotates.
  std::filesystem::remove_all(dir / "main.log.1");
  ASSERT_TRUE((*writer)->write("third\n"));
  EXPECT_EQ(read_file(dir / "main.log.1"), expected);
  EXPECT_EQ(read_file(dir / "main.log"), "third\n");
}

// Runs in a child process: it lowers the process's open-file limit so that only the
// reopen fails, after the rename has already moved "main.log" away.
int failed_reopen_child(const std::filesystem::path& dir) {
  std::string failures;
  auto check = [&](bool ok, std::string_view what) {
    if (!ok) failures += fmt::format("{}\n", what);
  };
  write_file(dir / "main.log", std::string(50, 'a'));
  auto writer = RotatingWriter::open(dir / "main.log", 60);
  if (!writer) {
    std::fprintf(stderr, "open: %s\n", writer.error().c_str());
    return 1;
  }
  StderrToFile err(dir / "stderr.txt");
  // The sanitizer build checks dynamic types, and the first check of a type probes
  // memory through a pipe: with no descriptors left it would fail. Format once now, as
  // the failure report will, so that check is already done.
  (void)fmt::format("{}: {}\n", "warm-up", std::string("text"));
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit none = saved;
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_NOFILE, &none);
  const bool first_ok = (*writer)->write("first record\n").ok();
  const bool second_ok = (*writer)->write("second record\n").ok();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const std::string printed = err.finish();

  const std::string message = "zelbra-desktop: rotacja logu nieudana: Too many open files\n";
  check(printed == message + message, "expected one failure message per attempt");
  check(first_ok && second_ok, "records were not written during the failure");
  check(!std::filesystem::exists(dir / "main.log"), "main.log exists during the failure");
  const std::string expected = std::string(50, 'a') + "first record\nsecond record\n";
  check(read_file(dir / "main.log.1") == expected, "main.log.1 lacks the records");

  // Once files can be opened again, the retry completes the rotation.
  check((*writer)->write("third\n").ok(), "third record not written");
  check(read_file(dir / "main.log") == "third\n", "main.log was not reopened");
  check(read_file(dir / "main.log.1") == expected, "main.log.1 changed after the reopen");
  check((*writer)->size() == 6, "size not reset after the reopen");
  if (!failures.empty()) std::fprintf(stderr, "%s%s", printed.c_str(), failures.c_str());
  return failures.empty() ? 0 : 1;
}

TEST(LogRotationDeathTest, FailedReopenIsRetriedUntilItSucceeds) {
  LoggingTempDir dir;
  EXPECT_EXIT(std::_Exit(failed_reopen_child(dir.path())), ::testing::ExitedWithCode(0), "");
}

// ---- sink -----------------------------------------------------------------------

TEST(LogSink, ColoursOnlyTheStandardErrorCopy) {
  for (const bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colour" : "NO_COLOR");
    LoggingTempDir dir;
    auto writer = RotatingWriter::open(dir / "main.log");
    ASSERT_TRUE(writer) << writer.error();
    const int err_fd = open_output(dir / "stderr.txt");
    ASSERT_GE(err_fd, 0);
    {
      Sink sink(std::move(*writer), err_fd, colour);
      const std::vector<Field> fields{field("session_id", "s-1")};
      for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        sink.write(Record{level, kApp, "połączono", fields});
      }
    }
    ::close(err_fd);
    const std::string file = read_file(dir / "main.log");
    const std::string err = read_file(dir / "stderr.txt");
    EXPECT_EQ(split_lines(file).size(), 5u);
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find("\x1b[") != std::string::npos, colour);
    EXPECT_EQ(strip_colours(err), file);
  }
}

// Nobody reads the terminal copy (a pipe left full, a terminal on hold): logging goes on
// at once, and the file keeps every record.
TEST(LogSink, AReaderThatStopsReadingNeverHoldsTheLogUp) {
  LoggingTempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int copy = terminal_copy_fd(pipe_fds[1]);
  EXPECT_NE(copy, pipe_fds[1]) << "a pipe gets a description of its own";
  EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFL) & O_NONBLOCK, 0) << "the shared description keeps its flags";
  {
    auto writer = RotatingWriter::open(dir / "main.log");
    ASSERT_TRUE(writer) << writer.error();
    Sink sink(std::move(*writer), copy, false);
    auto logged = std::async(std::launch::async, [&sink] {
      for (int i = 0; i < 2000; ++i) sink.emit(fmt::format("line {} {}\n", i, std::string(100, 'x')), "");
    });
    ASSERT_EQ(logged.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "logging blocked on the pipe";
  }
  EXPECT_EQ(split_lines(read_file(dir / "main.log")).size(), 2000u);
  ::close(copy);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  // A regular file (stderr sent to a file) is kept as it is: it never blocks.
  const int regular = open_output(dir / "stderr.txt");
  EXPECT_EQ(terminal_copy_fd(regular), regular);
  ::close(regular);
}

TEST(LogSink, FailedFileWriteLosesTheRecordForTheFileOnly) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  LoggingTempDir dir;
  auto writer = RotatingWriter::open("/dev/full");
  ASSERT_TRUE(writer) << writer.error();
  const auto direct = (*writer)->write("x\n");
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().find("No space left on device"), std::string::npos) << direct.error();

  const int err_fd = open_output(dir / "stderr.txt");
  ASSERT_GE(err_fd, 0);
  {
    Sink sink(std::move(*writer), err_fd, false);
    const std::vector<Field> none;
    sink.write(Record{Level::Warn, kApp, "pierwszy", none});
    sink.write(Record{Level::Warn, kApp, "drugi", none});
  }
  ::close(err_fd);
  const auto lines = split_lines(read_file(dir / "stderr.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("pierwszy"));
  EXPECT_TRUE(lines[1].ends_with("drugi"));
}

std::vector<Field> numbered_fields(int thread, int seq) {
  return {field("thread", fmt::format("{:02}", thread)), field("seq", fmt::format("{:05}", seq))};
}

TEST(LogSink, ConcurrentRecordsAcrossARotationAreKeptWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  constexpr int kBeforeRotation = 10'000;
  // Every line has the same length, so a limit of kBeforeRotation lines makes exactly
  // one rotation: the file that takes 10 000 lines never fills up a second time.
  const std::size_t line_size =
      format_line(Record{Level::Info, kApp, "rekord", numbered_fields(0, 0)}, false).size();
  LoggingTempDir dir;
  auto writer = RotatingWriter::open(dir / "main.log", line_size * kBeforeRotation);
  ASSERT_TRUE(writer) << writer.error();
  const int err_fd = open_output(dir / "stderr.txt");
  ASSERT_GE(err_fd, 0);
  {
    Sink sink(std::move(*writer), err_fd, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&sink, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const auto fields = numbered_fields(t, i);
          sink.write(Record{Level::Info, kApp, "rekord", fields});
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  ::close(err_fd);

  const auto previous = split_lines(read_file(dir / "main.log.1"));
  const auto current = split_lines(read_file(dir / "main.log"));
  EXPECT_EQ(previous.size(), static_cast<std::size_t>(kBeforeRotation));
  EXPECT_EQ(current.size(), static_cast<std::size_t>(kThreads * kPerThread - kBeforeRotation));

  auto check_all = [&](const std::vector<std::string>& lines, std::string_view where) {
    std::set<std::pair<int, int>> seen;
    std::map<int, int> last_seq;
    for (const std::string& line : lines) {
      // "...  INFO zelbra_desktop_lib::app: rekord thread=NN seq=NNNNN"
      const std::size_t numbers = line.size() >= 19 ? line.size() - 19 : 0;
      int t = -1;
      int seq = -1;
      const std::string_view tail = std::string_view(line).substr(numbers);
      std::from_chars(tail.data() + 7, tail.data() + 9, t);
      std::from_chars(tail.data() + 14, tail.data() + 19, seq);
      if (!timestamp_then(line, fmt::format("  INFO zelbra_desktop_lib::app: rekord "
                                            "thread={:02} seq={:05}", t, seq))) {
        ADD_FAILURE() << where << ": damaged line: " << line;
        return;
      }
      seen.emplace(t, seq);
      // Each thread's records keep their order, across the rotation too.
      auto [it, fresh] = last_seq.emplace(t, seq);
      if (!fresh) {
        EXPECT_GT(seq, it->second) << where;
        it->second = seq;
      }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread)) << where;
  };
  std::vector<std::string> both = previous;
  both.insert(both.end(), current.begin(), current.end());
  check_all(both, "main.log.1 + main.log");
  check_all(split_lines(read_file(dir / "stderr.txt")), "standard error");
}

// ---- capture --------------------------------------------------------------------

TEST(LogCapture, KeepsEveryRecordWrittenDuringItsLife) {
  const std::string_view target = "zelbra_desktop_lib::logging_test";
  trace(target, "przed");
  {
    Capture outer;
    EXPECT_TRUE(enabled(Level::Trace, "some::crate"));
    trace(target, "pierwszy", {field("n", 1)});
    {
      Capture inner;
      info("other::crate", "drugi");
      EXPECT_EQ(inner.lines().size(), 1u);
      EXPECT_TRUE(inner.contains("drugi"));
      EXPECT_FALSE(inner.contains("pierwszy"));
    }
    error(target, "trzeci\nlinia", {field("e", "a b")});

    const auto lines = outer.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("TRACE zelbra_desktop_lib::logging_test: pierwszy n=1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" INFO other::crate: drugi")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(R"(ERROR zelbra_desktop_lib::logging_test: trzeci\nlinia e="a b")"))
        << lines[2];
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
    }
    EXPECT_FALSE(outer.contains("przed"));
  }
}

TEST(LogCapture, CollectsRecordsFromManyThreads) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        debug("zelbra_desktop_lib::logging_test", "wątek", numbered_fields(t, i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = capture.lines();
  EXPECT_EQ(lines.size(), 2000u);
  std::set<std::string> tails;
  for (const std::string& line : lines) tails.insert(line.substr(line.find("thread=")));
  EXPECT_EQ(tails.size(), 2000u);
}

// ---- init (each case in its own child process: a sink is installed once) --------------

int init_with_file_child(const std::filesystem::path& dir) {
  std::string failures;
  auto check = [&](bool ok, std::string_view what) {
    if (!ok) failures += fmt::format("{}\n", what);
  };
  const auto log_dir = dir / "Library" / "Logs" / "zelbra-desktop";
  const auto log_file = log_dir / "main.log";
  std::string printed;
  {
    StderrToFile err(dir / "stderr.txt");
    check(init(InitOptions{"warn", true}).ok(), "init failed");
    // Before the file is attached (while a launch may still be the second copy) records
    // go to standard error alone.
    warn(kApp, "przed plikiem");
    check(!std::filesystem::exists(log_dir), "the log folder exists before attach_file");
    const mode_t saved = ::umask(0);
    const auto attached = attach_file(log_dir);
    ::umask(saved);
    check(attached.ok() && *attached == log_file, "attach_file did not open main.log");
    warn(kApp, "ostrzeżenie", {field("e", "boom")});
    info(kApp, "informacja");
    error("other::crate", "błąd");
    const auto again = init(InitOptions{});
    check(!again.ok(), "a second init succeeded");
    const auto attached_again = attach_file(dir / "other");
    check(!attached_again.ok() && attached_again.error() == "the log file is already attached",
          "a second attach_file succeeded");
    printed = err.finish();
  }
  const auto lines = split_lines(printed);
  check(lines.size() == 4, "expected a record, the path line and two records on standard error");
  if (lines.size() == 4) {
    check(lines[0].ends_with(" WARN zelbra_desktop_lib::app: przed plikiem"), "record before the file");
    check(lines[1] == "zelbra-desktop logs → " + log_file.string(), "path line");
    check(lines[2].ends_with(" WARN zelbra_desktop_lib::app: ostrzeżenie e=boom"), "warn record");
    check(lines[3].ends_with("ERROR other::crate: błąd"), "error record");
  }
  check(printed.find('\x1b') == std::string::npos, "colours despite NO_COLOR");
  const auto file = read_file(log_file);
  check(split_lines(file).size() == 2 && lines.size() == 4 &&
            file == lines[2] + "\n" + lines[3] + "\n",
        "main.log differs from the standard-error copy");
  // Private even under an empty umask.
  struct stat st {};
  check(::stat(log_dir.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700, "the log folder is not 0700");
  check(::stat(log_file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "main.log is not 0600");
  if (!failures.empty()) std::fprintf(stderr, "%s%s", printed.c_str(), failures.c_str());
  return failures.empty() ? 0 : 1;
}

int init_without_file_child(const std::filesystem::path& dir,
                            std::optional<std::filesystem::path> log_dir) {
  std::string failures;
  auto check = [&](bool ok, std::string_view what) {
    if (!ok) failures += fmt::format("{}\n", what);
  };
  std::string printed;
  {
    StderrToFile err(dir / "stderr.txt");
    // An invalid filter falls back to the default.
    const auto outcome = init(InitOptions{"verbose", false, log_dir});
    check(outcome.ok() && !outcome->log_file, "init reported a log file");
    if (log_dir) {
      const auto attached = attach_file(*log_dir);
      check(!attached.ok() && attached.error().find(log_dir->parent_path().string()) != std::string::npos,
            "attach_file did not fail with the folder's name");
    }
    debug(kApp, "app-debug");
    trace(kApp, "app-trace");
    info("other::crate", "other-info");
    debug("other::crate", "other-debug");
    printed = err.finish();
  }
  const std::string plain = strip_colours(printed);
  check(printed.find("logs →") == std::string::npos, "path line printed without a file");
  check(plain.find("app-debug") != std::string::npos, "app DEBUG missing");
  check(plain.find("other-info") != std::string::npos, "other INFO missing");
  check(plain.find("app-trace") == std::string::npos, "app TRACE passed");
  check(plain.find("other-debug") == std::string::npos, "other DEBUG passed");
  check(printed.find("\x1b[") != std::string::npos, "no colours on standard error");
  check(split_lines(printed).size() == 2, "expected exactly two records");
  if (!failures.empty()) std::fprintf(stderr, "%s%s", printed.c_str(), failures.c_str());
  return failures.empty() ? 0 : 1;
}

TEST(LogInitDeathTest, InstallsTheSinkOnceWithFileAndStandardError) {
  LoggingTempDir dir;
  EXPECT_EXIT(std::_Exit(init_with_file_child(dir.path())), ::testing::ExitedWithCode(0), "");
}

TEST(LogInitDeathTest, WithoutAUsableLogDirectoryOnlyStandardError) {
  LoggingTempDir dir;
  write_file(dir / "blocker", "not a directory");
  EXPECT_EXIT(std::_Exit(init_without_file_child(dir.path(), dir / "blocker" / "logs")),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(init_without_file_child(dir.path(), std::nullopt)),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelbra::log
