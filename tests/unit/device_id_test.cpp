/*
 * Pins down how a Uuid is generated, parsed and printed, and how a DeviceIdState is filled at
 * start-up. Generation draws its bytes through a replaceable source, so the tests can feed it
 * constant bytes or an error. Parsing gives a Uuid or an error text that is compared word for
 * word. The start-up test places an id in a temporary directory or a fake secret store, loads it
 * through an IdentityStore, then checks the resulting state and the log.
 */
#include "auth/device_id.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "auth/identity_store.hpp"
#include "logging/log.hpp"
#include "support/fake_secret_store.hpp"
#include "support/logging_fixture.hpp"

namespace zelbra {
namespace {

using auth::Uuid;

// The byte is captured by value, so the returned source stays usable after this call. Returning 0
// reports success; the failure test returns -1 and sets errno instead.
Uuid::EntropySource constant(std::uint8_t byte) {
  return [byte](void* buffer, std::size_t length) {
    std::memset(buffer, byte, length);
    return 0;
  };
}

TEST(DeviceIdUuid, NewV4SetsVersionAndVariantBits) {
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = Uuid::new_v4();
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(id->version(), 4);
    // Byte 8 starts the fourth group; its top two bits must be 10, which is why that group's first
    // digit is 8, 9, a or b.
    EXPECT_EQ(id->bytes()[8] & 0xc0, 0x80);
    const std::string text = id->to_string();
    EXPECT_TRUE(std::regex_match(text, canonical)) << text;
    seen.insert(text);
  }
  // A version 4 id has 122 random bits, so a repeat among 64 draws would mean that the entropy is
  // not fresh.
  EXPECT_EQ(seen.size(), 64u);

  // The bits are forced whatever the entropy says.
  const std::pair<std::uint8_t, const char*> fixed[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  // For 0x5a, byte 6 becomes 0x4a (high half replaced by 4) and byte 8 becomes 0x9a (top two bits
  // replaced by 10, the low six kept).
  for (const auto& [byte, text] : fixed) EXPECT_EQ(Uuid::new_v4(constant(byte))->to_string(), text);
}

TEST(DeviceIdUuid, EntropyFailureIsReported) {
  auto id = Uuid::new_v4([](void*, std::size_t) {
    errno = EIO;
    return -1;
  });
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), std::string("could not retrieve random bytes for uuid: ") + std::strerror(EIO));
}

TEST(DeviceIdUuid, ParseAcceptsHyphenatedAndSimpleFormsInAnyCase) {
  const std::pair<const char*, const char*> valid[] = {
      {"0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11", "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11"},
      {"0B7E7A0C-1D51-4A4E-9A53-1F0F4A2B9C11", "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11"},
      {"0b7E7a0C-1d51-4A4e-9a53-1F0f4a2B9c11", "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11"},
      {"0b7e7a0c1d514a4e9a531f0f4a2b9c11", "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},  // any version parses
  };
  for (const auto& [in, out] : valid) {
    auto id = Uuid::parse(in);
    ASSERT_TRUE(id.ok()) << in << ": " << id.error();
    EXPECT_EQ(id->to_string(), out);
    EXPECT_EQ(*Uuid::parse(id->to_string()), *id);
  }
}

TEST(DeviceIdUuid, ParseRejectsEverythingElseWithAClearText) {
  // Length is judged first and in bytes, so a leading space gives the length error for 37, not a
  // complaint about position 1. Positions count from 1. Printable characters are quoted, while a
  // space or a non-ASCII byte appears in hex: the two-byte character in the last row fills
  // positions 35 and 36, and the first of them is reported.
  const std::pair<std::string, const char*> invalid[] = {
      {"", "invalid uuid length: expected 32 or 36 characters, found 0"},
      {"not-a-uuid", "invalid uuid length: expected 32 or 36 characters, found 10"},
      {"0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c1", "invalid uuid length: expected 32 or 36 characters, found 35"},
      {" 0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11", "invalid uuid length: expected 32 or 36 characters, found 37"},
      {"{0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11}", "invalid uuid length: expected 32 or 36 characters, found 38"},
      {"urn:uuid:0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11", "invalid uuid length: expected 32 or 36 characters, found 45"},
      {"0b7e7a0c1-d51-4a4e-9a53-1f0f4a2b9c11", "invalid uuid: expected '-' at position 9, found '1'"},
      {"0b7e7a0c-1d51-4a4e-9a53_1f0f4a2b9c11", "invalid uuid: expected '-' at position 24, found '_'"},
      {"0b7e7a0g-1d51-4a4e-9a53-1f0f4a2b9c11", "invalid uuid: 'g' at position 8 is not a hex digit"},
      {"0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c1-", "invalid uuid: '-' at position 36 is not a hex digit"},
      {"0b7e7a0c 1d514a4e9a531f0f4a2b9c1", "invalid uuid: byte 0x20 at position 9 is not a hex digit"},
      {"0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c\xc3\xa9", "invalid uuid: byte 0xc3 at position 35 is not a hex digit"},
  };
  for (const auto& [in, error] : invalid) {
    auto id = Uuid::parse(in);
    ASSERT_FALSE(id.ok()) << in;
    EXPECT_EQ(id.error(), error) << in;
  }
}

TEST(DeviceIdState, HoldsAnOptionalIdGivenOutLowerCase) {
  auth::DeviceIdState state;
  EXPECT_EQ(state.get(), std::nullopt);
  EXPECT_EQ(state.text(), std::nullopt);
  state.set(*Uuid::parse("0B7E7A0C-1D51-4A4E-9A53-1F0F4A2B9C11"));
  EXPECT_EQ(state.text(), "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11");
  state.clear();
  EXPECT_EQ(state.text(), std::nullopt);
}

TEST(DeviceIdState, StartUpLoadingFillsTheStateOrLogsWhyNot) {
  struct Case {
    const char* name;
    std::optional<std::string> file;      // content of "device_id", none: no file
    std::optional<std::string> keychain;  // the keychain copy
    bool locked;
    std::optional<std::string> state;
    // Part of a log line that must appear; empty means that no warning may be logged.
    std::string warning;
  };
  // The locked row stores a valid id, so its missing state comes from the lock. An empty file
  // counts as an invalid uuid, not as nothing stored; its expected text stops at e= and leaves the
  // rest of the message open.
  const Case cases[] = {
      {"file with surrounding white space", "  0B7E7A0C-1D51-4A4E-9A53-1F0F4A2B9C11 \n", std::nullopt, false,
       "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11", ""},
      {"keychain copy only", std::nullopt, "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11", false,
       "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11", ""},
      {"nothing stored", std::nullopt, std::nullopt, false, std::nullopt, ""},
      {"not a uuid", "garbage", std::nullopt, false, std::nullopt,
       " WARN zelbra_desktop_lib::app: stored device_id invalid uuid, will re-pair e=\"invalid uuid length: "
       "expected 32 or 36 characters, found 7\""},
      {"empty file", "\n", std::nullopt, false, std::nullopt,
       " WARN zelbra_desktop_lib::app: stored device_id invalid uuid, will re-pair e="},
      {"keychain locked", std::nullopt, "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11", true, std::nullopt,
       " WARN zelbra_desktop_lib::app: failed to read device_id from keychain e=\"keyring is locked\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoggingTempDir tmp;
    auto fake = std::make_shared<testing::FakeSecretStore>();
    if (c.file) testing::write_file(tmp / "device_id", *c.file);
    if (c.keychain) fake->items[{"app.zelbra.desktop", "device_id"}] = *c.keychain;
    fake->locked = c.locked;
    auth::IdentityStore store(fake, auth::fixed_config_dir(tmp.path()));

    log::Capture capture;
    auto state = auth::load_device_id_state(store);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->text(), c.state);
    if (c.warning.empty()) {
      // The text after << is evaluated only on failure, and then the offending line is there for
      // front(). The other branch can fail with no line at all, hence its check for empty.
      EXPECT_FALSE(capture.contains(" WARN ")) << capture.lines().front();
    } else {
      EXPECT_TRUE(capture.contains(c.warning)) << (capture.lines().empty() ? "" : capture.lines().front());
    }
  }
}

}  // namespace
}  // namespace zelbra
