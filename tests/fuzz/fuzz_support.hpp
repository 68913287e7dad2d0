// Shared by the libFuzzer harnesses: reading a fuzzer's bytes as choices and texts,
// and failing a property loudly so the fuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zelbra::fuzz {

// A property that does not hold is a finding: print what broke and abort, so the
// fuzzer writes the input out as a crash.
// The detail is printed with control bytes escaped (\xNN): a NUL would end it early.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line, std::string_view detail) {
  std::string shown;
  for (const char c : detail.substr(0, 2000)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  std::fprintf(stderr, "\nPROPERTY FAILED at %s:%d: %s\n  detail: %s\n", file, line, what, shown.c_str());
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                                          \
  do {                                                                                         \
    if (!(condition)) ::zelbra::fuzz::property_failed(#condition, __FILE__, __LINE__, detail); \
  } while (false)

// The input taken apart front to back: single bytes for choices, then texts.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? static_cast<std::uint8_t>(data_[at_++]) : 0; }
  // Up to `max` bytes: a length byte first, then that many bytes (fewer at the end).
  std::string_view text(std::size_t max = 255) {
    std::size_t length = byte();
    if (length > max) length = max;
    return take(length);
  }
  // Whatever is left.
  std::string_view rest() { return take(size_ - at_); }

 private:
  std::string_view take(std::size_t length) {
    if (length > size_ - at_) length = size_ - at_;
    std::string_view out(data_ + at_, length);
    at_ += length;
    return out;
  }
  const char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Damages a well-formed text as the input says: cut short, bytes inserted, appended or
// written over. For the properties that must hold for broken messages too.
inline std::string damage(std::string text, Input& in) {
  const std::uint8_t how = in.byte() % 5;
  const std::size_t at = text.empty() ? 0 : (std::size_t(in.byte()) << 8 | in.byte()) % text.size();
  const std::string_view extra = in.rest();
  switch (how) {
    case 0:
      text.resize(at);
      break;
    case 1:
      text.insert(at, extra);
      break;
    case 2:
      text.append(extra);
      break;
    case 3:
      text.replace(at, extra.size() < text.size() - at ? extra.size() : text.size() - at, extra);
      break;
    default:
      break;  // left whole
  }
  return text;
}

// A secret the input cannot write itself: a fixed prefix and `length` characters
// of the token alphabet chosen by the input.
inline std::string secret_from(Input& in, std::string_view prefix, std::size_t length) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
  std::string out(prefix);
  for (std::size_t i = 0; i < length; ++i) out += kChars[in.byte() % kChars.size()];
  return out;
}

// How many times `needle` occurs in `text`.
inline std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace zelbra::fuzz
