#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/logging_fixture.hpp"
#include "util/private_dir.hpp"

namespace zelbra {
namespace {

namespace fs = std::filesystem;

TEST(PrivateDir, CreatesOrTightensAndRefusesWhatIsNotADirectory) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    const char* error;  // empty: succeeds and leaves a 0700 directory
  } cases[] = {
      {"missing with missing parents", [](const fs::path&) {}, ""},
      {"open to others", [](const fs::path& p) { fs::create_directories(p); fs::permissions(p, fs::perms(0755)); },
       ""},
      {"already private", [](const fs::path& p) { fs::create_directories(p); fs::permissions(p, fs::perms(0700)); },
       ""},
      {"a file", [](const fs::path& p) { fs::create_directories(p.parent_path()); testing::write_file(p, "x"); },
       "is not a directory owned by this user"},
      {"a link to a directory",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path() / "real");
         fs::create_directory_symlink("real", p);
       },
       "is not a directory owned by this user"},
  };
  for (const auto& c : cases) {
    testing::LoggingTempDir tmp;
    const fs::path dir = tmp / "a" / "b" / "logs";
    c.prepare(dir);
    const mode_t saved = ::umask(0);
    const auto made = make_private_dir(dir);
    ::umask(saved);
    if (*c.error == '\0') {
      ASSERT_TRUE(made) << c.name << ": " << made.error();
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    } else {
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error(), dir.string() + " " + c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelbra
