// Structured logging: every record has a level, a target (the module path under
// "zelbra_desktop_lib"), a message and named fields. Records are filtered by the
// directives of ZELBRA_LOG and go to "main.log" (rotated) and to standard error.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zelbra::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// One named field, its value already rendered as it will appear after "name=".
struct Field {
  std::string name;
  std::string value;
};

// Text values are quoted (with escapes) when they would be ambiguous on the line:
// empty, or holding white space, quotes, '=' or control characters.
Field field(std::string_view name, std::string_view value);
inline Field field(std::string_view name, const char* value) {
  return field(name, std::string_view(value));
}
inline Field field(std::string_view name, const std::string& value) {
  return field(name, std::string_view(value));
}
Field field(std::string_view name, bool value);
Field field(std::string_view name, std::int64_t value);
Field field(std::string_view name, std::uint64_t value);
template <std::integral T>
  requires(!std::same_as<T, bool>)
Field field(std::string_view name, T value) {
  if constexpr (std::is_signed_v<T>) {
    return field(name, static_cast<std::int64_t>(value));
  } else {
    return field(name, static_cast<std::uint64_t>(value));
  }
}
// A JSON value written as compact JSON (used for argument lists and payloads).
Field json_field(std::string_view name, const boost::json::value& value);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>& fields;
};

// Comma-separated directives: a bare level ("warn") for every target, or
// "target=level" for a target and every target below it ("a::b" is below "a").
// The most specific matching directive wins (the later one among equals); "off"
// silences. A target that no directive covers is off, so a filter without a bare
// level only lets through the targets it names.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter default_filter();  // "info,zelbra_desktop_lib=debug"
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // 0 = off
  };
  std::vector<Directive> directives_;
};

inline constexpr std::string_view kDefaultFilter = "info,zelbra_desktop_lib=debug";
inline constexpr std::uint64_t kRotateLimit = 5 * 1024 * 1024;  // 5 242 880 bytes

// Rotates "main.log" to "main.log.1" before the record that would take the file
// past the limit, so a record is never split across the two files.
class RotatingWriter {
 public:
  // Opens (creates) `path` for appending; the previous generation is path + ".1".
  static Result<std::unique_ptr<RotatingWriter>> open(std::filesystem::path path,
                                                      std::uint64_t limit = kRotateLimit);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Not thread-safe: the sink calls it under its lock.
  Result<void> write(std::string_view bytes);
  std::uint64_t size() const { return size_; }

 private:
  RotatingWriter(std::filesystem::path path, int fd, std::uint64_t size, std::uint64_t limit);
  void rotate();

  std::filesystem::path path_;
  std::filesystem::path previous_path_;
  int fd_;
  std::uint64_t size_;
  std::uint64_t limit_;
  // Set when a rotation renamed the file but could not open the new one: the old
  // handle now writes to the previous generation, so the retry only opens.
  bool reopen_pending_ = false;
};

// Renders one record as one line (with the trailing '\n'). Colour codes only when asked.
std::string format_line(const Record& record, bool colour);

struct InitOptions {
  std::optional<std::string> filter;            // the value of ZELBRA_LOG, if set and UTF-8
  bool no_color = false;                        // NO_COLOR set to a non-empty value
  std::optional<std::filesystem::path> log_dir; // none when the home directory is unknown
};

struct InitOutcome {
  std::optional<std::filesystem::path> log_file;  // none when running without a file log
};

// Installs the process-wide sink. Fails only when a sink is already installed.
Result<InitOutcome> init(const InitOptions& options);

// Every record that passes the filter goes to the installed sink and to any capture.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Debug, target, message, std::move(fields));
}
inline void trace(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Trace, target, message, std::move(fields));
}

// For tests: while alive, every record (whatever the installed filter says) is also
// kept here as a formatted line without colours and without the final line break.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
  // Lines that contain `needle`.
  std::size_t count(std::string_view needle) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelbra::log
