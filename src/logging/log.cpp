/*
 * Renders records as single lines and hands them to the process-wide sink and to live captures.
 * init publishes the sink through an atomic pointer, so write can reach it without taking the init
 * lock, and attach_file may add the file at a later time. write filters first, then formats the
 * record with one timestamp for both renderings, emits it under the sink's mutex and copies the
 * plain line into the captures under a separate one. g_init_mutex serialises installing and
 * attaching, and is taken before the sink's mutex.
 */
#include "logging/log.hpp"
#include "logging/file_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fmt/format.h>
#include <mutex>

#include "logging/sink.hpp"
#include "util/private_dir.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace zelbra::log {

namespace detail {
// What a Capture holds; its lines are guarded by the capture registry's mutex.
struct CaptureBuffer {
  std::vector<std::string> lines;
};
}  // namespace detail

// State is private to Capture, so the registry holds pointers to the base, which code outside the
// class can name.
struct Capture::State : detail::CaptureBuffer {};

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Bytes from 0x80 up do not count, so multi-byte UTF-8 characters pass through whole.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Keeps a record on one line and the file free of escape sequences, whatever the
// text carries: line breaks become "\n" and "\r", other control characters \u00XX.
// Tabs stay as they are.
void append_escaped(std::string& out, std::string_view text) {
  // Declared outside the if because text may point into it for the rest of the function.
  std::string repaired;
  if (!text::is_valid_utf8(text)) {
    repaired = text::to_utf8_lossy(text);
    text = repaired;
  }
  for (const char c : text) {
    const auto uc = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c != '\t' && is_control(uc)) {
      out += fmt::format("\\u{:04x}", uc);
    } else {
      // A backslash passes unchanged, so values that json_quote has escaped are not escaped a
      // second time.
      out += c;
    }
  }
}

// A backslash forces quotes too: a bare value holding a backslash and an 'n' would look like an
// escaped line break.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto uc = static_cast<unsigned char>(c);
    return c == ' ' || c == '"' || c == '\'' || c == '=' || c == '\\' || is_control(uc);
  });
}

std::string json_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (const char c : value) {
    const auto uc = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (is_control(uc)) {
          out += fmt::format("\\u{:04x}", uc);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The installed sink and its filter. Never freed: records may still be written while
// the process is exiting.
struct Installed {
  // A null file is allowed; the sink then writes to standard error alone until attach gives it
  // one.
  Installed(Filter f, std::unique_ptr<RotatingWriter> file, bool colour)
      : filter(std::move(f)), sink(std::move(file), terminal_copy_fd(STDERR_FILENO), colour) {}
  Filter filter;
  Sink sink;
};

// Held by init and attach_file only. Logging threads skip it and rely on the release store and
// acquire load of g_installed.
std::mutex g_init_mutex;
std::atomic<Installed*> g_installed{nullptr};

// Lets write() skip a disabled record without touching the capture registry.
std::atomic<int> g_captures_alive{0};
std::mutex g_capture_mutex;
std::vector<detail::CaptureBuffer*>& capture_registry() {
  // Allocated once and never deleted, so a Capture destroyed during static destruction still finds
  // its registry.
  static auto* registry = new std::vector<detail::CaptureBuffer*>();
  return *registry;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

Field field(std::string_view name, std::string_view value) {
  std::string text =
      text::is_valid_utf8(value) ? std::string(value) : text::to_utf8_lossy(value);
  // Checked after the repair, so the decision is made on the text that will be printed: x1 stays
  // bare, while a b becomes "a b".
  if (needs_quotes(text)) text = json_quote(text);
  return Field{std::string(name), std::move(text)};
}

Field field(std::string_view name, bool value) {
  return Field{std::string(name), value ? "true" : "false"};
}

Field field(std::string_view name, std::int64_t value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

Field field(std::string_view name, std::uint64_t value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

Field json_field(std::string_view name, const boost::json::value& value) {
  return Field{std::string(name), json::serialize(value)};
}

std::string format_timestamp(std::time_t seconds, long microseconds) {
  std::tm tm{};
  if (::gmtime_r(&seconds, &tm) == nullptr) return "<unknown time>";
  // Keeps the fraction at six digits; 1000000 would print seven.
  microseconds = std::clamp(microseconds, 0L, 999'999L);
  // The year is widened before 1900 is added, as tm_year near the top of int would overflow.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                     static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, microseconds);
}

std::string now_timestamp() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return "<unknown time>";
  // Truncates rather than rounds: 123456789 ns gives 123456 µs.
  return format_timestamp(ts.tv_sec, ts.tv_nsec / 1000);
}

std::string format_line_at(const Record& record, std::string_view timestamp, bool colour) {
  std::string line;
  line.reserve(timestamp.size() + record.target.size() + record.message.size() + 32);
  line += timestamp;
  line += ' ';
  if (colour) line += level_colour(record.level);
  line += fmt::format("{:>5}", level_name(record.level));
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += kDim;
  append_escaped(line, record.target);
  line += ':';
  if (colour) line += kReset;
  line += ' ';
  append_escaped(line, record.message);
  for (const Field& f : record.fields) {
    line += ' ';
    // field() has already made values safe; escaping again covers Fields built by hand.
    append_escaped(line, f.name);
    line += '=';
    append_escaped(line, f.value);
  }
  line += '\n';
  return line;
}

std::string format_line(const Record& record, bool colour) {
  return format_line_at(record, now_timestamp(), colour);
}

Sink::Sink(std::unique_ptr<RotatingWriter> file, int stderr_fd, bool colour)
    : file_(std::move(file)), stderr_fd_(stderr_fd), colour_(colour) {}

Result<void> Sink::attach(std::unique_ptr<RotatingWriter> file) {
  // emit reads file_ under the same lock, so a file can be attached while other threads are
  // logging. On failure the rejected writer is destroyed, which closes its descriptor.
  std::lock_guard lock(mutex_);
  if (file_) return fail("the log file is already attached");
  file_ = std::move(file);
  return {};
}

// Applies no filter and feeds no capture; the free write function does both.
void Sink::write(const Record& record) {
  const std::string timestamp = now_timestamp();
  const std::string plain = format_line_at(record, timestamp, false);
  emit(plain, colour_ ? format_line_at(record, timestamp, true) : std::string());
}

void Sink::emit(std::string_view plain, std::string_view coloured) {
  // One lock spans both outputs, so records appear in the same order in the file and on the
  // terminal.
  std::lock_guard lock(mutex_);
  if (file_) {
    // A failed write loses this record for the file only; the next one is tried again.
    (void)file_->write(plain);
  }
  // A line the terminal cannot take now is lost for the terminal only (lines up to
  // PIPE_BUF go into a pipe whole or not at all).
  (void)write_all(stderr_fd_, colour_ ? coloured : plain);
}

namespace {
// With g_init_mutex held.
Result<std::filesystem::path> attach_file_locked(Installed& installed, const std::filesystem::path& log_dir) {
  // The folder has to exist before the writer can create its file in it.
  if (auto made = make_private_dir(log_dir); !made) return fail(made.error());
  std::filesystem::path path = log_dir / "main.log";
  auto opened = RotatingWriter::open(path);
  if (!opened) return fail(opened.error());
  if (auto attached = installed.sink.attach(std::move(opened.value())); !attached) return fail(attached.error());
  // Announced only after the attach succeeded, and written directly, so the path shows even when
  // the filter is "off".
  write_all(STDERR_FILENO, fmt::format("zelbra-desktop logs → {}\n", path.string()));
  return path;
}
}  // namespace

Result<InitOutcome> init(const InitOptions& options) {
  std::lock_guard lock(g_init_mutex);
  if (g_installed.load(std::memory_order_acquire) != nullptr) {
    return fail("the log sink is already installed");
  }
  std::optional<Filter> filter;
  // A filter that does not parse is treated like an absent one: the default takes over without an
  // error.
  if (options.filter) filter = Filter::parse(*options.filter);
  if (!filter) filter = Filter::default_filter();
  auto* installed = new Installed(std::move(*filter), nullptr, !options.no_color);
  // Published before any file is attached, so records other threads write in between reach
  // standard error only. The release order makes the finished object visible to them.
  g_installed.store(installed, std::memory_order_release);

  InitOutcome outcome;
  if (options.log_dir) {
    // Without a usable folder the log goes to standard error alone.
    if (auto attached = attach_file_locked(*installed, *options.log_dir)) outcome.log_file = std::move(*attached);
  }
  return outcome;
}

Result<std::filesystem::path> attach_file(const std::filesystem::path& log_dir) {
  std::lock_guard lock(g_init_mutex);
  Installed* installed = g_installed.load(std::memory_order_acquire);
  if (installed == nullptr) return fail("the log sink is not installed");
  return attach_file_locked(*installed, log_dir);
}

bool enabled(Level level, std::string_view target) {
  // A capture wants records the filter would drop, so callers that ask first must not skip them.
  // This holds even before init.
  if (g_captures_alive.load(std::memory_order_acquire) > 0) return true;
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr && installed->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields) {
  // This is a hint read without the lock. A capture that ends before the loop below is simply no
  // longer in the registry.
  const bool capturing = g_captures_alive.load(std::memory_order_acquire) > 0;
  Installed* installed = g_installed.load(std::memory_order_acquire);
  const bool to_sink = installed != nullptr && installed->filter.enabled(level, target);
  if (!to_sink && !capturing) return;

  // Holds views and a reference into the arguments, so it must not outlive this call.
  const Record record{level, target, message, fields};
  const std::string timestamp = now_timestamp();
  const std::string plain = format_line_at(record, timestamp, false);
  if (to_sink) {
    installed->sink.emit(plain, installed->sink.colour()
                                    ? format_line_at(record, timestamp, true)
                                    : std::string());
  }
  if (capturing) {
    // The line always ends in '\n', so the subtraction cannot underflow. emit has released the
    // sink's lock by now, so the two locks are never nested, and threads may appear in another
    // order here than in the file.
    const std::string_view line(plain.data(), plain.size() - 1);  // without the '\n'
    std::lock_guard lock(g_capture_mutex);
    for (detail::CaptureBuffer* capture : capture_registry()) capture->lines.emplace_back(line);
  }
}

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(g_capture_mutex);
  // The registry keeps a raw pointer; it stays valid because state_ is never reassigned and the
  // destructor removes the entry.
  capture_registry().push_back(state_.get());
  g_captures_alive.fetch_add(1, std::memory_order_release);
}

Capture::~Capture() {
  // Waits for a write that is appending to this buffer; state_ is freed only after this body ends.
  // The find succeeds because copying is deleted and each capture is registered exactly once.
  std::lock_guard lock(g_capture_mutex);
  auto& registry = capture_registry();
  registry.erase(std::find(registry.begin(), registry.end(), state_.get()));
  g_captures_alive.fetch_sub(1, std::memory_order_release);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(g_capture_mutex);
  // Returned as a copy, since other threads may append as soon as the lock is released.
  return state_->lines;
}

// Searches the rendered line, so a line break in a message has to be looked for as a backslash and
// an 'n'.
bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(g_capture_mutex);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

std::size_t Capture::count(std::string_view needle) const {
  std::lock_guard lock(g_capture_mutex);
  // A line that holds the needle twice counts once, and an empty needle matches every line.
  return static_cast<std::size_t>(std::count_if(state_->lines.begin(), state_->lines.end(), [&](const std::string& line) {
    return line.find(needle) != std::string::npos;
  }));
}

}  // namespace zelbra::log
