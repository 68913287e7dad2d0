// This installation's device id: a version-4 UUID, written in lower-case hyphenated
// form wherever it leaves the process, and the managed state that holds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelbra::auth {

class IdentityStore;

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;
  // Fills a buffer with random bytes; 0 on success, -1 with errno set on failure
  // (the contract of getentropy).
  using EntropySource = std::function<int(void* buffer, std::size_t length)>;

  Uuid() = default;
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random UUID, version 4, RFC 4122 variant. Fails only when the entropy source
  // does ("could not retrieve random bytes for uuid: {}"); callers treat that as fatal,
  // since an id from a broken source could collide with another device's.
  static Result<Uuid> new_v4();
  static Result<Uuid> new_v4(const EntropySource& entropy);

  // Accepts the hyphenated 8-4-4-4-12 form and the 32-digit simple form, digits in
  // any case. Nothing else: no braces, no "urn:uuid:", no surrounding white space.
  static Result<Uuid> parse(std::string_view text);

  // Lower-case hyphenated, 36 characters.
  std::string to_string() const;
  const Bytes& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// The device id as the rest of the application sees it: empty means not paired yet,
// and the next sign-in pairs again. Locked only for the instant of a read or a
// replacement, never across file, keychain or network work.
class DeviceIdState {
 public:
  std::optional<Uuid> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<Uuid> value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  void clear() { set(std::nullopt); }
  // Lower-case hyphenated, none before pairing.
  std::optional<std::string> text() const {
    auto value = get();
    if (!value) return std::nullopt;
    return value->to_string();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Uuid> value_;
};

// The start-up step: loads the stored device id into a fresh state. A stored value
// that is not a UUID, or a failed read, is logged and leaves the state empty, so the
// next sign-in pairs the computer again.
std::shared_ptr<DeviceIdState> load_device_id_state(const IdentityStore& store);

}  // namespace zelbra::auth
