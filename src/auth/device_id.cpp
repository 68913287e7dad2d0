/*
 * Makes, reads and prints UUIDs, and fills the shared device id state at start-up. Text goes
 * through parse into 16 raw bytes and comes back through to_string, so an id stored in upper case
 * or without hyphens leaves in one canonical form. Loading takes text from the store, parses it
 * and sets the state only when both steps succeed; an absent id leaves the state empty without a
 * log line.
 */
#include "auth/device_id.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/identity_store.hpp"
#include "logging/log.hpp"

namespace zelbra::auth {
namespace {

// The set-up hook's own target: this is a start-up step.
constexpr std::string_view kTarget = "zelbra_desktop_lib::app";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A printable rendering of one offending byte for the error text.
std::string describe_char(char c) {
  const auto uc = static_cast<unsigned char>(c);
  if (uc >= 0x21 && uc < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", uc);
}

}  // namespace

Result<Uuid> Uuid::new_v4() {
  return new_v4([](void* buffer, std::size_t length) { return ::getentropy(buffer, length); });
}

Result<Uuid> Uuid::new_v4(const EntropySource& entropy) {
  Bytes bytes{};
  // getentropy serves at most 256 bytes a call; 16 fit in one.
  static_assert(sizeof(bytes) <= 256);
  // Cleared first, so a source that fails without setting errno is reported as "unknown error" and
  // not with a stale cause.
  errno = 0;
  if (entropy(bytes.data(), bytes.size()) != 0) {
    const int err = errno;
    return fail(fmt::format("could not retrieve random bytes for uuid: {}",
                            err != 0 ? std::strerror(err) : "unknown error"));
  }
  // The masks keep the random low bits: 0xff in byte 6 becomes 0x4f, and 0xff in byte 8 becomes
  // 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
  return Uuid(bytes);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) {
    return fail(fmt::format("invalid uuid length: expected 32 or 36 characters, found {}", text.size()));
  }
  Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return fail(fmt::format("invalid uuid: expected '-' at position {}, found {}", i + 1, describe_char(c)));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return fail(fmt::format("invalid uuid: {} at position {} is not a hex digit", describe_char(c), i + 1));
    // Even digits fill the high half of a byte and odd ones the low half: "a7" gives 0xa0, then
    // 0xa7. Hyphens are not counted in digit, so both accepted lengths yield exactly 32 digits and
    // the index stops at 15.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

std::shared_ptr<DeviceIdState> load_device_id_state(const IdentityStore& store) {
  auto state = std::make_shared<DeviceIdState>();
  auto loaded = store.load_device_id();
  if (!loaded) {
    log::warn(kTarget, "failed to read device_id from keychain", {log::field("e", loaded.error())});
    return state;
  }
  if (!*loaded) return state;
  auto parsed = Uuid::parse(**loaded);
  if (!parsed) {
    log::warn(kTarget, "stored device_id invalid uuid, will re-pair", {log::field("e", parsed.error())});
    return state;
  }
  state->set(*parsed);
  return state;
}

}  // namespace zelbra::auth
