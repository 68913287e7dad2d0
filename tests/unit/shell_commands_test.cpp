/*
 * Sends the shell commands through a real CommandRouter, the way a call from a page arrives. build
 * registers the origin, the permissions and the commands; call then dispatches one invocation and
 * runs the io_context until the reply is in, so build has to come first. The opener is a fake that
 * records what it was asked to open or fails on request. Files go to a temporary folder that
 * belongs to the running test.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "bridge/command_router.hpp"
#include "app/shell_commands.hpp"
#include "logging/log.hpp"
#include "support/fake_opener.hpp"
#include "util/strict_json.hpp"

namespace zelbra {
namespace {

namespace fs = std::filesystem;
// build allows this origin and call sends it, so the two must stay the same.
constexpr const char* kOrigin = "zelbra-app://app";

class ShellCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // folders.
    dir = fs::temp_directory_path() / ("zelbra-shell-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early can leave a folder behind, and process ids are reused.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Without a log_dir the commands act as if the log folder were unknown. A second call in one
  // test replaces the router, while the opener and its records stay.
  void build(std::optional<fs::path> log_dir) {
    router = std::make_unique<CommandRouter>(ctx.get_executor());
    router->allow_origin(kOrigin);
    register_window_permissions(*router);
    register_shell_commands(*router, ShellCommandDeps{
                                         .log_dir = std::move(log_dir),
                                         .update_manifest_url = "https://updates.example/latest.json",
                                         .opener = opener,
                                         .computer_name = [] { return std::string("Pracownia 3"); },
                                         .platform_name = "linux",
                                         .device_id = []() -> boost::asio::awaitable<std::optional<std::string>> {
                                           co_return std::nullopt;
                                         },
                                     });
  }

  CommandResult call(std::string command, boost::json::value args = boost::json::object()) {
    // Stays empty if no reply comes, which turns into a "no reply" failure below instead of a read
    // of an empty optional.
    std::optional<CommandResult> result;
    router->dispatch(Invocation{"main", kOrigin, std::move(command), std::move(args)},
                     [&](CommandResult r) { result.emplace(std::move(r)); });
    // run() leaves the context stopped when it runs out of work. Without the restart, the handlers
    // of a second call in the same test would not run.
    ctx.restart();
    ctx.run();
    return result ? std::move(*result) : CommandResult(fail("no reply"));
  }

  fs::path dir;
  boost::asio::io_context ctx;
  std::shared_ptr<testing::FakeOpener> opener = std::make_shared<testing::FakeOpener>();
  std::unique_ptr<CommandRouter> router;
};

TEST_F(ShellCommandsTest, OpenInBrowserAcceptsOnlyHttps) {
  build(dir);
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://zelbra.app/panel", true},
      {"https://", true},  // eight characters: long enough
      {"https:/", false},
      {"http://zelbra.app", false},
      {"mailto:pomoc@zelbra.app", false},
      {"HTTPS://ZELBRA.APP", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The opener is shared by the rows, so an address opened by an earlier one must not count for
    // the next.
    opener->opened.clear();
    auto result = call("open_in_browser", boost::json::object{{"url", c.url}});
    if (c.accepted) {
      ASSERT_TRUE(result.ok()) << c.url << ": " << result.error();
      EXPECT_TRUE(result->is_null());
      EXPECT_EQ(opener->opened, std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(result.ok()) << c.url;
      EXPECT_EQ(result.error(), "dozwolone tylko https");
      EXPECT_TRUE(opener->opened.empty()) << c.url;
    }
  }
}

TEST_F(ShellCommandsTest, OpenerFailureIsTheRejectionText) {
  build(dir);
  opener->failure = "Failed to execute child process “xdg-open” (No such file or directory)";
  auto result = call("open_in_browser", boost::json::object{{"url", "https://zelbra.app"}});
  ASSERT_FALSE(result.ok());
  // The opener's text reaches the page unchanged, with no prefix, and the log folder command below
  // does the same.
  EXPECT_EQ(result.error(), *opener->failure);
  auto folder = call("open_log_folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), *opener->failure);
}

TEST_F(ShellCommandsTest, AppInfoHasItsKeysInOrder) {
  build(dir / "logs");
  auto info = call("get_app_info");
  ASSERT_TRUE(info.ok());
  // Serialised text is compared because equality of Boost.JSON objects ignores the order of keys.
  EXPECT_EQ(json::serialize(*info),
            json::serialize(boost::json::object{{"name", "zelbra"},
                                                {"version", "0.1.18"},
                                                {"logPath", (dir / "logs" / "main.log").string()},
                                                {"updateManifestUrl", "https://updates.example/latest.json"}}));
  // With no folder the logPath key stays and its value becomes null.
  EXPECT_EQ(json::serialize(app_info(std::nullopt, "u")),
            R"({"name":"zelbra","version":"0.1.18","logPath":null,"updateManifestUrl":"u"})");
}

TEST_F(ShellCommandsTest, OpenLogFolderCreatesTheFolderThenOpensIt) {
  // Neither of the two levels exists yet, so the command has to create parents as well.
  const fs::path logs = dir / "state" / "zelbra-desktop";
  build(logs);
  log::Capture capture;
  auto result = call("open_log_folder");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(fs::is_directory(logs));
  // owner_all is 0700. The comparison is exact, so a folder that the group or others may read
  // fails.
  EXPECT_EQ(fs::status(logs).permissions(), fs::perms::owner_all);
  EXPECT_EQ(opener->opened, std::vector<std::string>{logs.string()});
  EXPECT_TRUE(capture.contains("otwieram katalog logów"));
}

TEST_F(ShellCommandsTest, OpenLogFolderErrors) {
  build(std::nullopt);
  auto unknown = call("open_log_folder");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "nie znam katalogu logów");

  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // command tries to create a folder beneath it.
  std::ofstream(dir / "file") << "x";  // a file where a folder should be
  build(dir / "file" / "logs");
  auto blocked = call("open_log_folder");
  ASSERT_FALSE(blocked.ok());
  // The text comes from the failed folder creation and can differ between systems, so it just has
  // to be there.
  EXPECT_FALSE(blocked.error().empty());
  // Creation comes before opening, and its failure ends the command.
  EXPECT_TRUE(opener->opened.empty());
}

TEST_F(ShellCommandsTest, DeviceInfoAndTheNoOpRename) {
  build(dir);
  log::Capture capture;
  auto renamed = call("set_device_name", boost::json::object{{"name", "Nowa nazwa"}});
  ASSERT_TRUE(renamed.ok());
  EXPECT_TRUE(renamed->is_null());
  EXPECT_TRUE(capture.contains("set_device_name called (no-op in MVP)"));

  auto info = call("get_device_info");
  ASSERT_TRUE(info.ok()) << info.error();
  // The name is still the computer's own, although the rename above succeeded: the rename was
  // logged and not stored. A device id that is absent becomes null.
  EXPECT_EQ(json::serialize(*info),
            R"({"deviceId":null,"deviceName":"Pracownia 3","platform":"linux","appVersion":"0.1.18"})");

  // call sends an empty object by default, so the required name is missing even though the command
  // would do nothing with it.
  auto missing = call("set_device_name");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("name"), std::string::npos);
}

}  // namespace
}  // namespace zelbra
