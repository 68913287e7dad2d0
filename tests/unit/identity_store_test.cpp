/*
 * Checks a store that keeps a device id, a refresh token per user and the last user name, split
 * between files in a configuration directory and the system keychain. The device id lives in a
 * file with a copy in the keychain, refresh tokens in the keychain and the last user name in a
 * file. A fake keychain with switchable failures records the calls made to it, so the tests can
 * check not only the outcome but also which storage was asked and in what order. Each sandbox has
 * its own temporary directory and fake. The last store test forks processes that are killed while
 * writing, to check that files are replaced as a whole.
 */
#include "auth/identity_store.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "auth/device_id.hpp"
#include "logging/log.hpp"
#include "support/fake_secret_store.hpp"
#include "support/logging_fixture.hpp"

namespace zelbra {
namespace {

namespace fs = std::filesystem;
using testing::FakeSecretStore;
using testing::read_file;
using testing::write_file;

// The leading space and the trailing colon are part of the constants, so a search in captured log
// lines matches the complete target and not a longer name that contains it.
constexpr std::string_view kKeychain = " zelbra_desktop_lib::auth::keychain: ";
constexpr std::string_view kLastUser = " zelbra_desktop_lib::auth::last_user: ";
const FakeSecretStore::Key kDeviceItem{"app.zelbra.desktop", "device_id"};

// Puts level, target and message together as they stand in a log line. Callers often pass just the
// beginning of the message, up to "error=", because capture.contains looks for a part of the text.
std::string warn_line(std::string_view target, std::string_view message) {
  return fmt::format(" WARN{}{}", target, message);
}

// A configuration directory that does not exist yet, two levels below a temp dir, and
// an empty fake keychain. Table cases take a fresh one each.
struct Sandbox {
  Sandbox() : dir(tmp.path() / "nested" / "zelbra-desktop"), store(fake, auth::fixed_config_dir(dir)) {}

  // Leaves a non-empty directory where a file is expected: reads, writes and removes
  // of that name fail, whoever runs the tests (root included).
  void block(std::string_view name) { fs::create_directories(dir / name / "inside"); }
  // Creates the directory itself, since a sandbox starts without one and the file is written
  // behind the store's back.
  void put(std::string_view name, const std::string& content) {
    fs::create_directories(dir);
    write_file(dir / name, content);
  }
  // A case's expected text with "{dir}" standing for this sandbox's directory.
  std::string expand(std::string text) const {
    // Replaces the first placeholder only; 5 is the length of "{dir}". Tables are built before the
    // sandbox of a case exists, so they cannot hold the real path.
    if (auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir.string());
    return text;
  }
  // Anything in the directory besides the two files, such as a stray temporary.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // The iterator throws when the directory does not exist, so call this only after something has
    // created it.
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto name = entry.path().filename().string();
      if (name != "device_id" && name != "last_user") names.push_back(name);
    }
    return names;
  }

  // The order of these members matters, as they are initialized in order of declaration: dir is
  // built from tmp, and store from both fake and dir. The test keeps its own pointer to fake to
  // arrange failures and read the calls while the store uses the same object.
  testing::LoggingTempDir tmp;
  fs::path dir;
  std::shared_ptr<FakeSecretStore> fake = std::make_shared<FakeSecretStore>();
  auth::IdentityStore store;
};

// Combines the fixture with one sandbox, whose members the tests then use directly.
class IdentityStoreTest : public ::testing::Test, protected Sandbox {};

TEST_F(IdentityStoreTest, ConfigDirIsCreatedWithParentsAndFilesLandDirectlyInIt) {
  auto resolved = store.config_dir();
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(*resolved, dir);
  EXPECT_TRUE(fs::is_directory(dir));

  // Removes the directory after it has been resolved once. The write must create it again, so the
  // store may not assume that a directory it has already seen still exists.
  fs::remove_all(tmp.path() / "nested");
  ASSERT_TRUE(store.write_last_user("ola").ok());
  EXPECT_EQ(read_file(dir / "last_user"), "ola");
}

TEST_F(IdentityStoreTest, ConfigDirFailures) {
  // Stands for a platform that offers no configuration directory; the error reaches the caller of
  // each operation unchanged.
  auth::IdentityStore no_dir(fake, auth::fixed_config_dir(std::nullopt));
  auto missing = no_dir.config_dir();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no platform config dir available");
  EXPECT_EQ(no_dir.read_last_user().error(), "no platform config dir available");

  // A regular file in the middle of the path makes creating the directory fail for any user, root
  // included, which permissions would not.
  write_file(tmp.path() / "file", "x");
  const fs::path under_file = tmp.path() / "file" / "zelbra-desktop";
  auth::IdentityStore blocked(fake, auth::fixed_config_dir(under_file));
  auto created = blocked.config_dir();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().rfind("failed to create config dir " + under_file.string() + ": ", 0), 0u)
      << created.error();
  EXPECT_EQ(blocked.write_last_user("ola").error(), created.error());
  EXPECT_EQ(blocked.save_device_id("id").error(), created.error());
}

// The file wins, and the keychain is asked only when the file gives nothing. An id found there is
// trimmed and written to the file. No id anywhere is a success without a value, whereas a locked
// keychain is an error, so "not paired" and "cannot tell" stay distinct.
TEST_F(IdentityStoreTest, LoadDeviceIdFollowsFileThenKeychain) {
  const std::string id = "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11";
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> arrange;
    std::optional<std::string> result;  // when the load succeeds
    std::string error;                  // when it fails
    std::string warning;                // a WARN line that must appear, if any
    std::optional<std::string> file_after;
    std::vector<std::string> keychain_calls;
  };
  // In the first case the file keeps its surrounding white space: loading trims the result but
  // does not rewrite the file. In the second the keychain holds the id with a line break, and the
  // new file has it without. The last case turns an unreadable file into a warning and still
  // returns the keychain's id.
  const Case cases[] = {
      {"file present, trimmed, keychain untouched",
       [&](Sandbox& t) { t.put("device_id", "  " + id + " \n"); }, id, "", "",
       "  " + id + " \n", {}},
      {"no file, keychain item migrated to the file",
       [&](Sandbox& t) { t.fake->items[kDeviceItem] = id + "\n"; }, id, "", "", id,
       {"open device_id", "get device_id"}},
      {"no file, no keychain item", [](Sandbox&) {}, std::nullopt, "", "", std::nullopt,
       {"open device_id", "get device_id"}},
      {"no file, keychain locked", [](Sandbox& t) { t.fake->locked = true; }, std::nullopt,
       "keyring is locked", "", std::nullopt, {"open device_id", "get device_id"}},
      {"no file, keychain entry cannot be opened",
       [](Sandbox& t) { t.fake->open_failure = "bad entry"; }, std::nullopt,
       "failed to open keychain entry for device_id: bad entry", "", std::nullopt, {"open device_id"}},
      {"file unreadable, keychain used",
       [&](Sandbox& t) {
         t.block("device_id");
         t.fake->items[kDeviceItem] = id;
       },
       id, "", warn_line(kKeychain, "device_id file read failed — fallback to keychain error="), std::nullopt,
       {"open device_id", "get device_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox t;
    c.arrange(t);
    // Starts after the arrangement, so only lines logged by the load are captured.
    log::Capture capture;
    auto loaded = t.store.load_device_id();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_EQ(*loaded, c.result);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), c.error);
    }
    if (c.warning.empty()) {
      // The streamed message is evaluated only when the check fails, and then there is at least
      // one line for front() to return.
      EXPECT_FALSE(capture.contains(" WARN ")) << capture.lines().front();
    } else {
      EXPECT_TRUE(capture.contains(c.warning));
    }
    // Three situations: the file must have this content, or must not exist, or the case put a
    // directory in its place, where there is nothing to compare.
    if (c.file_after) {
      EXPECT_EQ(read_file(t.dir / "device_id"), *c.file_after);
    } else if (!fs::is_directory(t.dir / "device_id")) {
      EXPECT_FALSE(fs::exists(t.dir / "device_id"));
    }
    // Compares the whole list, so an extra keychain call fails as well. That matters because a
    // real keychain may ask the user for permission.
    EXPECT_EQ(t.fake->calls, c.keychain_calls);
  }
}

TEST_F(IdentityStoreTest, MigratedDeviceIdIsReadFromTheFileOnTheNextStart) {
  fake->items[kDeviceItem] = "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11";
  ASSERT_EQ(*store.load_device_id(), "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11");
  // Forgets the calls of the first load, so the empty list below speaks for the second load alone.
  fake->calls.clear();
  fake->unavailable = true;  // proves the second start does not need the keychain
  ASSERT_EQ(*store.load_device_id(), "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11");
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_EQ(fake->items.count(kDeviceItem), 1u) << "the keychain copy stays";
}

TEST_F(IdentityStoreTest, FailedMigrationWriteIsLoggedAndTheValueStillUsed) {
  // The directory is usable for the read and gone (a file in its way) by the write.
  int resolutions = 0;
  const fs::path blocker = tmp.path() / "blocker";
  write_file(blocker, "x");
  // Counts how often the directory is asked for. The first answer is the normal directory, where
  // the read finds no file; the later ones lie below a regular file, so the write fails. The test
  // thus depends on load_device_id resolving the directory anew for the write; with a cached path
  // the failure would not occur.
  auth::IdentityStore flaky(fake, [&]() -> Result<fs::path> {
    return ++resolutions == 1 ? dir : blocker / "zelbra-desktop";
  });
  fake->items[kDeviceItem] = "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11";
  log::Capture capture;
  auto loaded = flaky.load_device_id();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11");
  EXPECT_TRUE(capture.contains(warn_line(kKeychain, "device_id keychain→file migration write failed error=")));
  EXPECT_TRUE(capture.contains("failed to create config dir"));
}

// Both copies are stored trimmed. Only the file decides the result: with a locked keychain the
// save still succeeds, and the file holds the new id.
TEST_F(IdentityStoreTest, SaveDeviceIdWritesTheFileThenTheKeychainCopy) {
  log::Capture capture;
  ASSERT_TRUE(store.save_device_id(" 0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11\n").ok());
  EXPECT_EQ(read_file(dir / "device_id"), "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11");
  EXPECT_EQ(fake->items[kDeviceItem], "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11");
  EXPECT_TRUE(capture.contains(" DEBUG" + std::string(kKeychain) + "saved device_id path=" + (dir / "device_id").string()));

  // The keychain copy is best effort.
  fake->locked = true;
  ASSERT_TRUE(store.save_device_id("11111111-2222-4333-8444-555555555555").ok());
  EXPECT_EQ(read_file(dir / "device_id"), "11111111-2222-4333-8444-555555555555");
}

// The file is written first, and a failure there ends the save before any keychain call. Otherwise
// the keychain could hold an id that the file does not.
TEST_F(IdentityStoreTest, SaveDeviceIdFileFailureLeavesTheKeychainAlone) {
  block("device_id");
  auto saved = store.save_device_id("0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("failed to write device_id file " + (dir / "device_id").string() + ": ", 0), 0u)
      << saved.error();
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(IdentityStoreTest, ClearDeviceIdEmptiesStateFileAndKeychainAndIsIdempotent) {
  auth::DeviceIdState state;
  state.set(*auth::Uuid::parse("0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11"));
  ASSERT_TRUE(store.save_device_id("0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11").ok());

  // The first round removes real data; the second finds nothing left and must succeed in the same
  // way, down to the log line.
  for (int round = 0; round < 2; ++round) {
    log::Capture capture;
    ASSERT_TRUE(store.clear_device_id(state).ok()) << "round " << round;
    EXPECT_EQ(state.get(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "device_id"));
    EXPECT_EQ(fake->items.count(kDeviceItem), 0u);
    EXPECT_TRUE(capture.contains(" INFO" + std::string(kKeychain) +
                                 "sparowanie urządzenia wyczyszczone — kolejne logowanie sparuje na nowo"));
  }
}

// One part failing must not stop the other. The in-memory state is emptied in all cases, and the
// errors are joined with "; " when both parts fail.
TEST_F(IdentityStoreTest, ClearDeviceIdReportsEachFailedPartAndStillTriesTheOther) {
  const std::string file_error = "failed to remove device_id file {dir}/device_id: Is a directory";
  struct Case {
    const char* name;
    bool block_file;
    bool lock_keychain;
    std::vector<std::string> error_parts;
  };
  const Case cases[] = {
      {"file cannot be removed", true, false, {file_error}},
      {"keychain locked", false, true, {"keyring is locked"}},
      {"both", true, true, {file_error, "; keyring is locked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox t;
    auth::DeviceIdState state;
    // The state gets a value first, so that finding it empty later shows it was cleared although
    // the stored id could not be.
    state.set(auth::Uuid());
    t.fake->items[kDeviceItem] = "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11";
    if (c.block_file) t.block("device_id");
    t.fake->locked = c.lock_keychain;
    log::Capture capture;
    auto cleared = t.store.clear_device_id(state);
    ASSERT_FALSE(cleared.ok());
    // Searches for each part separately, with the sandbox path filled in; in the last case this
    // finds the file's error and then the separator with the keychain's.
    for (const auto& part : c.error_parts) {
      EXPECT_NE(cleared.error().find(t.expand(part)), std::string::npos) << cleared.error();
    }
    EXPECT_EQ(state.get(), std::nullopt);
    EXPECT_TRUE(capture.contains(warn_line(kKeychain, "nie udało się usunąć zapisanego device_id error=")));
    // The keychain removal is attempted last, even where removing the file has already failed.
    EXPECT_EQ(t.fake->calls.back(), "remove device_id");
    // A locked keychain keeps its item, so only the other case can expect it to be gone.
    if (!c.lock_keychain) {
      EXPECT_EQ(t.fake->items.count(kDeviceItem), 0u);
    }
  }
}

// The user name is part of the item's account ("refresh_token:ola"), so saving or deleting one
// user's token leaves another's alone. Loading a token that was never saved succeeds without a
// value.
TEST_F(IdentityStoreTest, RefreshTokensAreKeptPerUser) {
  ASSERT_TRUE(store.save_refresh_token("ola", "rt-ola").ok());
  ASSERT_TRUE(store.save_refresh_token("jan", "rt-jan").ok());
  EXPECT_EQ(fake->items.at({"app.zelbra.desktop", "refresh_token:ola"}), "rt-ola");
  EXPECT_EQ(fake->items.at({"app.zelbra.desktop", "refresh_token:jan"}), "rt-jan");
  EXPECT_EQ(*store.load_refresh_token("ola"), "rt-ola");

  ASSERT_TRUE(store.delete_refresh_token("jan").ok());
  EXPECT_EQ(*store.load_refresh_token("jan"), std::nullopt);
  EXPECT_EQ(*store.load_refresh_token("ola"), "rt-ola");
  EXPECT_TRUE(store.delete_refresh_token("jan").ok()) << "a missing item counts as success";
  EXPECT_EQ(*store.load_refresh_token("nobody"), std::nullopt);
}

TEST_F(IdentityStoreTest, RefreshTokenFailuresCarryTheirTextsButNeverTheToken) {
  const std::string token = "rt-very-secret-token";
  struct Case {
    const char* name;
    std::function<void(FakeSecretStore&)> arrange;
    // An empty text means that the operation has to succeed.
    std::string save_error, load_error, delete_error;
  };
  const std::string open_text = "failed to open keychain entry for refresh token: bad entry";
  // Saving puts its own prefix before the keychain's reason, while loading and deleting pass the
  // reason on as it is. When only writing fails, nothing was stored, yet loading and deleting
  // still succeed because a missing item is no error.
  const Case cases[] = {
      {"entry cannot be opened", [](FakeSecretStore& f) { f.open_failure = "bad entry"; }, open_text, open_text,
       open_text},
      {"keychain locked", [](FakeSecretStore& f) { f.locked = true; },
       "failed to write refresh token to keychain: keyring is locked", "keyring is locked", "keyring is locked"},
      {"only writing fails", [](FakeSecretStore& f) { f.write_failure = "write refused"; },
       "failed to write refresh token to keychain: write refused", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_shared<FakeSecretStore>();
    c.arrange(*f);
    auth::IdentityStore s(f, auth::fixed_config_dir(dir));
    log::Capture capture;
    // All three operations run before the first assertion, so a failed save cannot keep the other
    // two from being tried.
    auto saved = s.save_refresh_token("ola", token);
    auto loaded = s.load_refresh_token("ola");
    auto deleted = s.delete_refresh_token("ola");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.save_error);
    // The token may appear neither in the error, which callers may show or log, nor in the log
    // lines captured during the three calls.
    EXPECT_EQ(saved.error().find(token), std::string::npos);
    EXPECT_EQ(loaded.ok() ? "" : loaded.error(), c.load_error);
    EXPECT_EQ(deleted.ok() ? "" : deleted.error(), c.delete_error);
    EXPECT_FALSE(capture.contains(token));
  }
}

// Callers get either a usable name or none at all: a file with nothing but white space reads the
// same as a missing one. Trimming covers Unicode spaces such as U+00A0 and U+3000 at the ends, but
// keeps the space inside "ola kowalska".
TEST_F(IdentityStoreTest, ReadLastUserTrimsAndTreatsBlankAsAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"plain", "ola", "ola"},
      {"surrounded by white space", " \tola.kowalska@szkola.pl \r\n", "ola.kowalska@szkola.pl"},
      {"Unicode spaces", "\u00a0\u3000ola\u2003\n", "ola"},
      {"inner spaces kept", "ola kowalska", "ola kowalska"},
      {"empty", "", std::nullopt},
      {"only white space", "  \n\t \r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir);
    // The cases share one directory, so the file of the previous case has to go first.
    fs::remove(dir / "last_user");
    if (c.content) write_file(dir / "last_user", *c.content);
    auto read = store.read_last_user();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, c.user);
  }
}

TEST_F(IdentityStoreTest, LastUserFileFailures) {
  const std::string path = "{dir}/last_user";
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> arrange;
    std::function<std::string(auth::IdentityStore&)> act;  // the error text, empty on success
    std::string expected;
  };
  // Serves the operations that return Result<void>. Reading returns a Result with a value, a
  // different type, so its cases have the same conversion written out.
  const auto error_of = [](const Result<void>& r) { return r.ok() ? std::string() : r.error(); };
  // Invalid UTF-8 is refused in both directions: a file with the byte FF is an error and not an
  // absent name, and a name with it is not written. A directory in the file's place makes read,
  // write and remove fail, each under its own prefix.
  const Case cases[] = {
      {"read: a directory", [](Sandbox& t) { t.block("last_user"); },
       [](auth::IdentityStore& s) { auto r = s.read_last_user(); return r.ok() ? std::string() : r.error(); },
       "failed to read last_user file " + path + ": Is a directory"},
      {"read: not UTF-8", [](Sandbox& t) { t.put("last_user", "ol\xff"); },
       [](auth::IdentityStore& s) { auto r = s.read_last_user(); return r.ok() ? std::string() : r.error(); },
       "failed to read last_user file " + path + ": file is not valid UTF-8 text"},
      {"write: a directory", [](Sandbox& t) { t.block("last_user"); },
       [&](auth::IdentityStore& s) { return error_of(s.write_last_user("ola")); },
       "failed to write last_user file " + path + ": Is a directory"},
      {"write: name not UTF-8", [](Sandbox&) {},
       [&](auth::IdentityStore& s) { return error_of(s.write_last_user("ol\xff")); },
       "failed to write last_user file " + path + ": content is not valid UTF-8 text"},
      {"remove: a directory", [](Sandbox& t) { t.block("last_user"); },
       [&](auth::IdentityStore& s) { return error_of(s.clear_last_user()); },
       "failed to remove last_user file " + path + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox t;
    c.arrange(t);
    const std::string error = c.act(t.store);
    EXPECT_EQ(error, t.expand(c.expected));
  }
}

TEST_F(IdentityStoreTest, WriteAndClearLastUser) {
  log::Capture capture;
  ASSERT_TRUE(store.write_last_user("  jan.nowak \n").ok());
  EXPECT_EQ(read_file(dir / "last_user"), "jan.nowak");
  EXPECT_TRUE(capture.contains(" DEBUG" + std::string(kLastUser) + "saved last_preferred_username path=" +
                               (dir / "last_user").string()));
  // Shorter than the name before it. Overwriting in place without truncating would leave
  // "ola.nowak".
  ASSERT_TRUE(store.write_last_user("ola").ok());
  EXPECT_EQ(read_file(dir / "last_user"), "ola") << "the whole file is replaced";
  EXPECT_EQ(*store.read_last_user(), "ola");

  ASSERT_TRUE(store.clear_last_user().ok());
  EXPECT_FALSE(fs::exists(dir / "last_user"));
  EXPECT_TRUE(store.clear_last_user().ok()) << "a missing file counts as success";
  EXPECT_EQ(*store.read_last_user(), std::nullopt);
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(IdentityStoreTest, AtomicWriteReplacesWholeFilesAndLeavesNoTemporaryBehind) {
  // Creates the directory, which the direct file writes below need.
  ASSERT_TRUE(store.config_dir().ok());
  const fs::path target = dir / "device_id";
  // 501 bytes are replaced by 5, so remains of the old content would show.
  write_file(target, std::string(500, 'x') + "\n");
  ASSERT_TRUE(auth::write_file_atomically(target, "short").ok());
  EXPECT_EQ(read_file(target), "short");
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();

  // A failed replacement keeps neither a temporary nor damage: here the rename meets a
  // non-empty directory.
  const fs::path blocked = dir / "last_user";
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(auth::write_file_atomically(blocked, "ola").ok());
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // The failed write to another name must not have touched this file.
  EXPECT_EQ(read_file(target), "short");
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// A writer killed at any moment (power cut, SIGKILL) leaves each identity file with its
// old or its new content, never a torn or empty one. A forked child rewrites the files
// back and forth between two contents until the parent kills it after a random number
// of writes; the next write clears the temporaries the dead writers left.
TEST_F(IdentityStoreTest, KilledWriterLeavesTheOldOrTheNewContent) {
  ASSERT_TRUE(store.config_dir().ok());
  // The two contents differ in both letter and length, so a mixture, a shortened file or an empty
  // one equals neither. The same holds for the ids.
  const std::array<std::string, 2> users = {"ola", std::string(300, 'u')};
  // Device ids are short; a large file makes a torn write far more likely to show.
  const std::array<std::string, 2> ids = {std::string(256 * 1024, 'a'), std::string(128 * 1024, 'b')};
  // Both files get valid content before the first child starts, so a kill ahead of its first write
  // also leaves something that can be checked.
  ASSERT_TRUE(store.write_last_user(users[0]).ok());
  ASSERT_TRUE(auth::write_file_atomically(dir / "device_id", ids[0]).ok());

  // Writes done by the current child, counted where the parent can see them.
  auto* done = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(done, MAP_FAILED);
  // A fixed seed repeats the sequence of kill counts, though the exact moment of each kill still
  // depends on scheduling.
  std::mt19937 random(20261215);
  int total = 0;
  for (int round = 0; round < 25; ++round) {
    // Reset before the fork, so the child cannot have counted anything yet.
    done->store(0);
    const int kill_after = std::uniform_int_distribution<int>(20, 150)(random);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // The user changes on each pass and the id on every second one: passes 0 to 3 write users
        // 0, 1, 0, 1 and ids 0, 0, 1, 1. All four combinations occur.
        const bool ok = store.write_last_user(users[i % 2]).ok() &&
                        auth::write_file_atomically(dir / "device_id", ids[(i / 2) % 2]).ok();
        // _exit ends the child without running exit handlers or flushing buffers copied from the
        // parent. Ending this way instead of by a signal makes the parent's WIFSIGNALED check
        // fail.
        if (!ok) ::_exit(3);
        done->fetch_add(2);
      }
    }
    // Keeps a stuck child from hanging the test. After 60 s it is killed like the others, and the
    // low count shows up in the total.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done->load() < kill_after && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting here makes sure the writer is gone before its files are read, and leaves no zombie
    // process behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: status " << status;
    total += done->load();

    const auto user = store.read_last_user();
    // The value is checked as well as ok(), because an emptied file reads as "no user" and not as
    // an error.
    ASSERT_TRUE(user.ok() && user.value()) << "round " << round;
    EXPECT_TRUE(*user.value() == users[0] || *user.value() == users[1]) << "round " << round;
    // Reads the raw bytes, without the store's trimming. The message gives only the size, as the
    // content may be 256 KiB long.
    const auto id = read_file(dir / "device_id");
    EXPECT_TRUE(id == ids[0] || id == ids[1]) << "round " << round << ": " << id.size() << " bytes";
  }
  ::munmap(done, sizeof(std::atomic<int>));
  // Guards against a run that hardly wrote anything. Thresholds between 20 and 150 average 85, so
  // 25 rounds give about 2100 writes, well above 1000.
  EXPECT_GE(total, 1000);

  // One ordinary write to each file has to be enough to remove what up to 25 killed children left.
  ASSERT_TRUE(store.write_last_user("ola").ok());
  ASSERT_TRUE(auth::write_file_atomically(dir / "device_id", "id").ok());
  EXPECT_TRUE(leftovers().empty()) << leftovers().size() << " left, the first " << leftovers().front();
}

// Only the ends are trimmed, so the space in "a b" stays, and text of nothing but white space
// becomes empty. The non-ASCII letters check that bytes inside a multi-byte character are not
// taken for spaces.
TEST(TrimText, StripsUnicodeWhiteSpaceOnBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"za\u017c\u00f3\u0142\u0107", "za\u017c\u00f3\u0142\u0107"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(auth::trim_text(in), out) << in;
}

}  // namespace
}  // namespace zelbra
