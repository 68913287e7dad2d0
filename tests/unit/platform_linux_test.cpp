/*
 * Checks the Linux platform layer with real files, real child processes and controlled
 * environments. Configuration and path lookups take their variables from table(), so the process's
 * own environment does not reach them. The autostart and opener tests write small shell scripts
 * that record their arguments, have them launched, and poll until the record appears. The media
 * tests give an empty table and set the process's own variables through ScopedVariable instead.
 * Temporary folders carry the process id, so that parallel runs stay apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>
#include <thread>

#include "config/config.hpp"
#include "platform/app_paths.hpp"
#include "platform/linux/base/autostart_linux.hpp"
#include "platform/linux/base/opener_linux.hpp"
#include "platform/linux/base/platform_linux.hpp"
#include "platform/system_info.hpp"

namespace zelbra {
namespace {

namespace fs = std::filesystem;

// The lookup owns its map, so it may outlive the caller's. A name that is missing gives nullopt,
// while one with an empty value gives "", a difference that the first test depends on.
config::EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Config, AbsentOrNonUtf8GivesTheDefaultButEmptyIsUsed) {
  // An empty realm is a value and stays empty. The byte FF cannot occur in UTF-8, so "ap\xFF"
  // counts as absent and the default, "zelbra-desktop", is used.
  auto env = table({{"VITE_KEYCLOAK_REALM", ""}, {"VITE_KEYCLOAK_CLIENT_ID", "ap\xFF"}, {"ZELBRA_LOG", "warn"}});
  EXPECT_EQ(config::read_or(env, config::kKeycloakRealmVar, config::kDefaultRealm), "");
  EXPECT_EQ(config::read_or(env, config::kKeycloakClientIdVar, config::kDefaultClientId), "zelbra-desktop");
  EXPECT_EQ(config::read_or(env, config::kBackendUrlVar, "https://api.example"), "https://api.example");
  // read has no default to fall back on, so an absent variable stays visible as nullopt.
  EXPECT_EQ(config::read(env, config::kLogFilterVar), "warn");
  EXPECT_EQ(config::read(env, config::kNoColorVar), std::nullopt);
}

TEST(AppPaths, FollowXdgWithFallbacks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string log_dir, config_dir, instance_dir, autostart_dir;
  };
  // A relative XDG path is ignored, as the XDG base directory rules ask, and the folder under HOME
  // is used. ZELBRA_DESKTOP_CONFIG_DIR is taken whole, without the program's name added, and moves
  // only config_dir: autostart_dir stays in the desktop's own configuration folder, where the
  // desktop looks for entries.
  const Case cases[] = {
      {"defaults", {{"HOME", "/home/ola"}}, "/home/ola/.local/state/zelbra-desktop",
       "/home/ola/.config/zelbra-desktop", "/home/ola/.cache/zelbra-desktop", "/home/ola/.config/autostart"},
      {"xdg set",
       {{"HOME", "/home/ola"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       "/s/zelbra-desktop", "/c/zelbra-desktop", "/run/user/1/zelbra-desktop", "/c/autostart"},
      {"relative xdg ignored", {{"HOME", "/home/ola"}, {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "run"}},
       "/home/ola/.local/state/zelbra-desktop", "/home/ola/.config/zelbra-desktop",
       "/home/ola/.cache/zelbra-desktop", "/home/ola/.config/autostart"},
      {"config dir override used as is", {{"HOME", "/home/ola"}, {"ZELBRA_DESKTOP_CONFIG_DIR", "/data/z"}},
       "/home/ola/.local/state/zelbra-desktop", "/data/z", "/home/ola/.cache/zelbra-desktop",
       "/home/ola/.config/autostart"},
  };
  for (const auto& c : cases) {
    auto paths = platform::app_paths(table(c.env));
    // A folder that could not be worked out becomes "", which matches none of the expected paths
    // and so fails.
    EXPECT_EQ(paths.log_dir.value_or(""), c.log_dir) << c.name;
    EXPECT_EQ(paths.config_dir.value_or(""), c.config_dir) << c.name;
    EXPECT_EQ(paths.instance_dir.value_or(""), c.instance_dir) << c.name;
    EXPECT_EQ(paths.autostart_dir.value_or(""), c.autostart_dir) << c.name;
  }
}

// The entry is launched here as a desktop launches it at login (gio launch), from a
// program path full of what the Exec line must quote: the program starts, with the one
// argument, and nothing else runs.
TEST(XdgAutostartEntry, TheDesktopStartsTheProgramItNamesWithTheAtLoginArgument) {
  const fs::path dir = fs::temp_directory_path() / ("zelbra-autostart-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Space, double quote, dollar, backtick and backslash each have a meaning in an Exec line or in
  // a shell, so one missed escape would start another program or none.
  const fs::path bin = dir / "a b \"q\" $HOME `id` back\\slash";
  fs::create_directories(bin);
  const fs::path program = bin / "zelbra-desktop";
  const fs::path out = dir / "args";
  // The script writes the number of arguments and then each argument on its own line. It writes to
  // "args.tmp" and renames that to "args", so the loop below never sees a half-written file. The
  // temporary stream closes at the end of the statement, which must happen before the script can
  // be run.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out.string() << ".tmp'\nmv '"
                         << out.string() << ".tmp' '" << out.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);

  // Neither "config" nor "autostart" exists yet, so set_enabled has to create the folders itself.
  platform::XdgAutostartEntry entry(dir / "config" / "autostart", program);
  EXPECT_FALSE(*entry.enabled());
  ASSERT_TRUE(entry.set_enabled(true).ok());
  ASSERT_TRUE(entry.set_enabled(true).ok());  // again: no change
  EXPECT_TRUE(*entry.enabled());
  ASSERT_EQ(std::system(("gio launch '" + entry.file().string() + "'").c_str()), 0);
  // gio launch does not wait for the program to end, so the record is polled for, up to 100 times
  // 50 ms, or 5 s.
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(out);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // The "1" is the argument count written by the script; it shows that the path was not split into
  // further arguments.
  EXPECT_EQ(args, (std::vector<std::string>{"1", "--autostart"}));

  ASSERT_TRUE(entry.set_enabled(false).ok());
  EXPECT_FALSE(fs::exists(entry.file()));
  ASSERT_TRUE(entry.set_enabled(false).ok());  // nothing there: fine
  fs::remove_all(dir);
}

TEST(XdgAutostartEntry, SwitchedOffByTheDesktopOrWrittenByTheUserIsNotOurs) {
  const fs::path dir = fs::temp_directory_path() / ("zelbra-autostart-own-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  platform::XdgAutostartEntry entry(dir, "/usr/bin/zelbra-desktop");
  ASSERT_TRUE(entry.set_enabled(true).ok());
  // Hidden=true is how the desktop entry format marks an entry as deleted. Appending it leaves our
  // own lines in place, so enabled has to read the file again and look beyond them.
  std::ofstream(entry.file(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(*entry.enabled());

  // The user's own entry under our name is neither ours nor removed.
  std::ofstream(entry.file()) << "[Desktop Entry]\nType=Application\nExec=zelbra-desktop --mine\n";
  EXPECT_FALSE(*entry.enabled());
  // Switching off succeeds although the file stays, since there is no entry of ours left to
  // remove.
  ASSERT_TRUE(entry.set_enabled(false).ok());
  EXPECT_TRUE(fs::exists(entry.file()));
  fs::remove_all(dir);
}

TEST(XdgAutostartEntry, RefusesWhatItCannotWrite) {
  const fs::path dir = fs::temp_directory_path() / ("zelbra-autostart-bad-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A regular file where the third case needs a folder, so creating the folder must fail even for
  // a privileged user.
  std::ofstream(dir / "file") << "x";
  struct Case {
    const char* name;
    fs::path autostart_dir, program;
  };
  // A relative program would depend on the folder or search path in force at login. A newline
  // would end the Exec line early, and the rest of the path would be read as a second Exec key.
  for (const auto& c : {Case{"relative program", dir / "a", "zelbra-desktop"},
                        Case{"a newline in the path", dir / "b", "/opt/z\nExec=/bin/evil/zelbra-desktop"},
                        Case{"the folder is a file", dir / "file" / "autostart", "/usr/bin/zelbra-desktop"}}) {
    platform::XdgAutostartEntry entry(c.autostart_dir, c.program);
    auto set = entry.set_enabled(true);
    ASSERT_FALSE(set.ok()) << c.name;
    EXPECT_FALSE(set.error().empty()) << c.name;
    // A refusal must leave no entry behind. In the third case the path leads through a regular
    // file, which exists reports as not found instead of throwing.
    EXPECT_FALSE(fs::exists(entry.file())) << c.name;
  }
  fs::remove_all(dir);
}

TEST(SystemInfo, NamesThePlatformAndTheComputer) {
  EXPECT_EQ(platform::platform_name(), "linux");
  // The name depends on the machine, so nothing more than its presence can be checked here.
  EXPECT_FALSE(platform::computer_name().empty());
}

TEST(SystemInfo, ComputerNameFallsBackStepByStep) {
  using Name = std::optional<std::string>;
  // A missing name and an empty one fall back differently. With no chosen name and no host name
  // the result is "LocalHost", but once an empty name has turned up, chosen or read, a failed host
  // read gives "zelbra-desktop".
  struct Case {
    Name chosen;
    std::vector<Name> host_reads;  // answers of successive host-name reads
    std::string expected;
  } cases[] = {
      {"Pracownia 3", {}, "Pracownia 3"},
      {std::nullopt, {"ola-laptop"}, "ola-laptop"},
      {std::nullopt, {std::nullopt, std::nullopt}, "LocalHost"},
      {"", {"ola-laptop"}, "ola-laptop"},
      {"", {std::nullopt}, "zelbra-desktop"},
      {std::nullopt, {"", std::nullopt}, "zelbra-desktop"},
  };
  for (const auto& c : cases) {
    std::size_t reads = 0;
    // Each call takes the next prepared answer, and nullopt once they run out, so an extra read
    // cannot go past the end of the list.
    auto host = [&]() -> Name { return reads < c.host_reads.size() ? c.host_reads[reads++] : std::nullopt; };
    EXPECT_EQ(platform::choose_computer_name(c.chosen, host), c.expected) << c.expected;
  }
}

TEST(XdgOpener, PassesTheTargetAsOneArgumentWithoutAShell) {
  const fs::path dir = fs::temp_directory_path() / ("zelbra-opener-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "fake-open";
  const fs::path out = dir / "args";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << ".tmp'\nmv '"
                        << out.string() << ".tmp' '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);

  // A shell would split this at the space and the ";", run the touch command and replace $(id).
  // Any of these would change the recorded argument or create the "pwned" file.
  const std::string target = "https://zelbra.app/a b;touch " + (dir / "pwned").string() + "&x=$(id)";
  platform::XdgOpener opener(script.string());
  ASSERT_TRUE(opener.open(target).ok());
  // open does not wait for the script to finish, so its record is polled for, for up to 5 s.
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(out);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, target);
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  // A program that does not exist must be reported by open itself, not lost in a child process
  // that fails later.
  platform::XdgOpener missing((dir / "no-such-program").string());
  auto failed = missing.open("https://x");
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().empty());
  fs::remove_all(dir);
}

// The factory reads the environment it is given, not the process's, and hands out one
// object of each kind, so every service shares the same opener and store. (Its
// restarter is exercised by the update restart test.)
TEST(LinuxPlatform, PathsFromTheGivenEnvironmentAndOneObjectOfEachKind) {
  platform::LinuxPlatform linux_platform(table({{"HOME", "/home/ola"}, {"ZELBRA_DESKTOP_CONFIG_DIR", "/data/z"}}),
                                         nullptr);
  EXPECT_EQ(linux_platform.paths().config_dir.value_or(""), "/data/z");
  EXPECT_EQ(linux_platform.paths().log_dir.value_or(""), "/home/ola/.local/state/zelbra-desktop");
  EXPECT_EQ(linux_platform.platform_name(), "linux");
  // Checked first, because two null pointers would also pass the equality checks below.
  ASSERT_NE(linux_platform.opener(), nullptr);
  ASSERT_NE(linux_platform.secret_store(), nullptr);
  ASSERT_NE(linux_platform.restarter(), nullptr);
  EXPECT_EQ(linux_platform.opener(), linux_platform.opener());
  EXPECT_EQ(linux_platform.secret_store(), linux_platform.secret_store());
  EXPECT_EQ(linux_platform.restarter(), linux_platform.restarter());
}

// Until the X11 adapters exist, every media object is refused with a reason a caller
// can tell from a passing failure.
// Sets (or clears, with none) a process variable for one scope.
class ScopedVariable {
 public:
  // name is kept as a bare pointer, so it must outlive the object; the callers pass literals.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, since the pointer from getenv may stop being valid after
    // setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
  }
  ~ScopedVariable() {
    // A variable that was unset before is removed again and not left empty, because code can tell
    // the two apart.
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LinuxPlatform, MediaObjectsSayWhyTheyCannotBeMade) {
  // A failed ASSERT inside a lambda leaves only the lambda, so the checks after it still run.
  auto expect_unavailable = [](const auto& created, std::string_view text) {
    ASSERT_FALSE(created) << text;
    EXPECT_EQ(created.kind(), ErrorKind::Unavailable) << text;
    EXPECT_EQ(created.error(), text);
  };
  {
    // A Wayland desktop without the portal's remote desktop (none on this bus): refused,
    // not half-working, and never through X, which would share a black screen.
    ScopedVariable session("XDG_SESSION_TYPE", "wayland");
    // No socket exists at this address, so the result is the same on a developer's desktop that
    // does have a portal. Both variables are set before the platform object is made and outlive
    // it.
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelbra-test-bus");
    platform::LinuxPlatform linux_platform(table({}), nullptr);
    // The teacher reads this in "share_failed"; the student is told before answering.
    constexpr std::string_view kNoPortal =
        "pulpit ucznia (Wayland) nie ma portalu zdalnego pulpitu (xdg-desktop-portal z RemoteDesktop) — "
        "udostępnianie ekranu i sterowanie nie są na nim możliwe";
    // Capture, input and pointer all depend on the portal and share one reason, while the
    // clipboard and the input watch each give their own.
    expect_unavailable(linux_platform.create_screen_capturer(), kNoPortal);
    expect_unavailable(linux_platform.create_input_synthesizer(), kNoPortal);
    expect_unavailable(linux_platform.create_pointer_source(), kNoPortal);
    expect_unavailable(linux_platform.create_clipboard(), "this desktop's portal offers no clipboard");
    expect_unavailable(linux_platform.create_local_input_watch(),
                       "a Wayland desktop does not let a program watch the keyboard and mouse");
    auto note = linux_platform.consent_note();
    ASSERT_TRUE(note);
    // Only a fragment of the note is compared, so the rest of its wording may change.
    EXPECT_NE(note->find("brakuje w nim portalu"), std::string::npos) << *note;
  }
  {
    ScopedVariable session("XDG_SESSION_TYPE", "x11");
    // Cleared so that a Wayland session in which the tests are run cannot show through.
    ScopedVariable wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_FALSE(platform::LinuxPlatform(table({}), nullptr).consent_note());
  }
  {
    // This test program has no LiveKit library on its run path (and sanitizer builds have
    // no adapter): the room says which of the two it is, instead of crashing later.
    platform::LinuxPlatform linux_platform(table({}), nullptr);
    auto room = linux_platform.create_room();
    ASSERT_FALSE(room);
    EXPECT_EQ(room.kind(), ErrorKind::Unavailable);
    // Only the start of the first message is compared, which leaves room for details of the failed
    // load after it.
    EXPECT_TRUE(room.error().starts_with("LiveKit FFI: cannot load liblivekit_ffi.so") ||
                room.error() == "this build has no LiveKit room")
        << room.error();
  }
  {
    // With no sign of Wayland the platform falls back to X, and the missing DISPLAY then becomes
    // the reason. All three are cleared because the tests may be run inside a desktop session that
    // sets them.
    ScopedVariable session("XDG_SESSION_TYPE", std::nullopt);
    ScopedVariable wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedVariable display("DISPLAY", std::nullopt);
    platform::LinuxPlatform linux_platform(table({}), nullptr);
    expect_unavailable(linux_platform.create_screen_capturer(), "no X display: DISPLAY is not set");
    expect_unavailable(linux_platform.create_input_synthesizer(), "no X display: DISPLAY is not set");
    expect_unavailable(linux_platform.create_local_input_watch(), "no X display: DISPLAY is not set");
  }
}

}  // namespace
}  // namespace zelbra
