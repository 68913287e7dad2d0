// The restart by exec, in a child process (this test program started again), so the
// exec replaces the child and not the test runner: the child holds the single-instance
// lock, then restarts into a script that reports what it inherited.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "app/single_instance.hpp"
#include "platform/linux/base/platform_linux.hpp"
#include "support/update_fixtures.hpp"

namespace zelbra {
namespace {

namespace fs = std::filesystem;
constexpr const char* kChildDir = "ZELBRA_TEST_RESTART_DIR";

// Runs only inside the child: never returns when the restart works.
// Disabled so a normal run leaves it out; the parent asks for it by name.
TEST(UpdateRestartChild, DISABLED_TakesTheLockAndRestarts) {
  const char* dir = std::getenv(kChildDir);
  ASSERT_NE(dir, nullptr) << "runs only as the child of UpdateRestart.ExecReleasesTheLockAndPassesTheArguments";
  auto instance = SingleInstance::acquire(fs::path(dir) / "instance").value();
  ASSERT_TRUE(instance->is_primary());
  boost::asio::io_context ctx;
  ASSERT_TRUE(instance->serve(ctx.get_executor(), [](LaunchRequest) {}).ok());
  ASSERT_TRUE(fs::exists(fs::path(dir) / "instance" / "instance.sock"));
  // A descriptor opened without close-on-exec, as a library might leave one.
  ASSERT_EQ(::dup2(::open("/dev/null", O_RDONLY), 50), 50);
  // Built as the app builds it, so the release hook is known to reach the restarter.
  platform::LinuxPlatform linux_platform(config::process_env(), [&instance] { instance->release_for_restart(); });
  auto failed = linux_platform.restarter()->restart(fs::path(dir) / "new-program");
  FAIL() << "exec returned: " << failed.error();
}

TEST(UpdateRestart, ExecReleasesTheLockAndPassesTheArguments) {
  testing::LoggingTempDir tmp;
  const auto program = tmp / "new-program";
  // Reports whether the lock is free, its own arguments and its open descriptors.
  testing::write_file(program,
                      "#!/bin/sh\n"
                      "dir=$(dirname \"$0\")\n"
                      "if flock -n \"$dir/instance/instance.lock\" true; then echo lock=free; else echo lock=held; fi\n"
                      "test -e \"$dir/instance/instance.sock\" && echo socket=left\n"
                      "echo \"args=$*\"\n"
                      "test -e /proc/$$/fd/50 && echo fd50=open\n"
                      "echo leaks=$(ls -l /proc/$$/fd | grep -c -e instance -e socket:)\n");
  ::chmod(program.c_str(), 0755);

  const auto self = fs::read_symlink("/proc/self/exe");
  ::setenv(kChildDir, tmp.path().c_str(), 1);
  const auto out = tmp / "child.out";
  const bool ok = testing::run_program(
      {self.string(), "--gtest_filter=UpdateRestartChild.DISABLED_TakesTheLockAndRestarts",
       "--gtest_also_run_disabled_tests"},
      &out);
  ::unsetenv(kChildDir);
  const auto report = testing::read_file(out);
  ASSERT_TRUE(ok) << report;
  EXPECT_NE(report.find("lock=free"), std::string::npos) << report;
  EXPECT_EQ(report.find("socket=left"), std::string::npos) << report;
  EXPECT_NE(report.find("args=--gtest_filter=UpdateRestartChild.DISABLED_TakesTheLockAndRestarts "
                        "--gtest_also_run_disabled_tests"),
            std::string::npos)
      << report;
  // Neither the lock file, the listening socket nor a stray descriptor crossed over.
  EXPECT_EQ(report.find("fd50=open"), std::string::npos) << report;
  EXPECT_NE(report.find("leaks=0"), std::string::npos) << report;
}

}  // namespace
}  // namespace zelbra
