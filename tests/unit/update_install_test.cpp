// Unpacking release archives and switching the installed version: hostile archives
// are refused, and whatever fails, the old version still starts.
#include <gtest/gtest.h>

#include "support/update_fixtures.hpp"
#include "update/archive.hpp"
#include "update/install_layout.hpp"

namespace zelbra::update {
namespace {

namespace fs = std::filesystem;
using testing::LoggingTempDir;
using testing::TarEntry;
using Kind = TarEntry::Kind;

// Paths are relative and sorted because directory iteration has no defined order. Links are listed
// but not entered, which is the iterator's default, so a link out of the tree adds one name and
// not the contents of its target.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    names.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdateArchive, UnpacksFilesDirectoriesAndInnerLinks) {
  LoggingTempDir tmp;
  const auto dest = tmp / "out";
  fs::create_directory(dest);
  auto done = extract_tar_gz(testing::release_archive("0.1.19"), dest);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(testing::read_file(dest / "bin/zelbra-desktop"), testing::version_script("0.1.19"));
  // The mode in the archive must carry over: the program gets its owner execute bit, and the
  // README below must not.
  EXPECT_NE(fs::status(dest / "bin/zelbra-desktop").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(dest / "share/zelbra/README").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The link is kept as a relative link inside lib rather than turned into a copy; the next check
  // reads the file through it.
  EXPECT_EQ(fs::read_symlink(dest / "lib/libzelbra.so"), "libzelbra.so.1");
  EXPECT_EQ(testing::read_file(dest / "lib/libzelbra.so"), "not really a library");
}

// A link entry, part of the end blocks and a gzip trailer whose check fails (found by
// fuzz_archive: the reader gave no error text, and formatting the null one threw).
const std::string kBadGzipCheck = [] {
  const unsigned char bytes[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x4b, 0xca, 0xcc, 0xd3, 0x4f, 0x2d, 0x4e, 0x4e, 0x2c,
      0x48, 0x65, 0xa0, 0x19, 0x30, 0x00, 0x02, 0x33, 0x13, 0x13, 0x30, 0x0d, 0x04, 0xe8, 0x34, 0x98, 0x6d, 0x68, 0x6a,
      0x68, 0x68, 0x6e, 0x6e, 0x6e, 0x62, 0x08, 0x12, 0x37, 0x34, 0x34, 0x30, 0x34, 0x61, 0x50, 0x30, 0xd2, 0xd3, 0xd3,
      0x07, 0xa2, 0xd4, 0x92, 0x64, 0xda, 0xb9, 0x8d, 0xa1, 0xb4, 0xb8, 0x24, 0xb1, 0x48, 0x41, 0x81, 0x61, 0x14, 0x8c,
      0x82, 0x51, 0x18, 0x30, 0x00, 0x46, 0x0a, 0x00, 0xfe, 0x0c, 0x47, 0xa4, 0x00, 0x06, 0x00, 0x00};
  // The length is passed explicitly because the data contains zero bytes; a string built from the
  // pointer alone would end at the first of them.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

TEST(UpdateArchive, HostileOrBrokenArchivesAreRefusedAndNothingLandsOutside) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const std::string good = testing::release_archive("0.1.19");
  // Most rows hold one offending entry. In the link row, "sub" and the link "up" are both fine by
  // themselves, since the target is inside the tree; the refusal must come at "up/x", which would
  // be written through the link.
  const Case cases[] = {
      {"parent in a name", testing::make_tar_gz({{"../escaped", Kind::File, "x"}}), "leaves the install tree"},
      {"parent deeper in a name", testing::make_tar_gz({{"bin/../../escaped", Kind::File, "x"}}), "leaves the install tree"},
      {"absolute name", testing::make_tar_gz({{"/tmp/escaped", Kind::File, "x"}}), "has an absolute path"},
      {"link to an absolute path", testing::make_tar_gz({{"lib", Kind::Symlink, "/etc"}}), "links outside the install tree"},
      {"link climbing out", testing::make_tar_gz({{"lib", Kind::Symlink, "../.."}}), "links outside the install tree"},
      {"file written through a link",
       testing::make_tar_gz({{"sub", Kind::Dir, ""}, {"up", Kind::Symlink, "sub"}, {"up/x", Kind::File, "x"}}),
       "a file of that name exists"},
      {"hard link", testing::make_tar_gz({{"a", Kind::File, "x"}, {"b", Kind::Hardlink, "a"}}), "hard link"},
      {"special file", testing::make_tar_gz({{"pipe", Kind::Fifo, ""}}), "not a file, directory or link"},
      {"the same file twice", testing::make_tar_gz({{"a", Kind::File, "x"}, {"a", Kind::File, "y"}}), "cannot create"},
      {"not an archive", "this is not gzip", "corrupt update archive"},
      {"cut short", good.substr(0, good.size() / 2), "corrupt update archive"},
      // The reader fails here without any text of its own.
      {"gzip check failing after a link entry", kBadGzipCheck, "corrupt update archive: unknown error"},
  };
  for (const auto& c : cases) {
    LoggingTempDir tmp;
    // Two levels below the temporary directory, so that a name climbing one or two steps still
    // lands where tree_of can see it.
    const auto dest = tmp / "stage" / "out";
    fs::create_directories(dest);
    auto done = extract_tar_gz(c.bytes, dest);
    ASSERT_FALSE(done.ok()) << c.what;
    // A substring is compared because the full message may carry more detail, such as the entry's
    // name.
    EXPECT_NE(done.error().find(c.error), std::string::npos) << c.what << ": " << done.error();
    // The two extra names are "stage" and "stage/out". Files unpacked before the refusal are
    // allowed, as they count on both sides; "../escaped" would add "stage/escaped" on the left
    // alone and break the equality.
    EXPECT_EQ(tree_of(tmp.path()).size(), tree_of(dest).size() + 2) << c.what << ": something was written outside";
    // An absolute name would land outside the temporary directory, where the count above cannot
    // notice it.
    EXPECT_FALSE(fs::exists("/tmp/escaped"));
  }
}

TEST(UpdateArchive, SizeAndEntryLimitsHold) {
  LoggingTempDir tmp;
  // 65,536 equal bytes shrink to far less in gzip, so the limit of 1024 has to apply to the
  // unpacked size and not to the archive's length.
  const std::string big(64 * 1024, 'z');
  fs::create_directory(tmp / "a");
  auto too_big = extract_tar_gz(testing::make_tar_gz({{"big", Kind::File, big}}), tmp / "a",
                                ExtractLimits{.max_total_bytes = 1024});
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), "update archive unpacks to more than 1024 bytes");

  // Three tiny files against a limit of two. The total size is left at its default, so the entry
  // count is what must trigger.
  fs::create_directory(tmp / "b");
  auto too_many = extract_tar_gz(testing::make_tar_gz({{"1", Kind::File, "x"}, {"2", Kind::File, "x"}, {"3", Kind::File, "x"}}),
                                 tmp / "b", ExtractLimits{.max_entries = 2});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "update archive has more than 2 entries");
}

// --- the install layout ----------------------------------------------------------

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override { testing::make_installed_tree(root, "0.1.18"); }

  // Goes through the launcher, so a switch is proven by what really starts and not just by the
  // link. An empty optional compares unequal to any version text, so a launcher without a result
  // fails the check.
  std::optional<std::string> launcher_prints() { return testing::run_launcher(root, tmp.path()); }

  // Members are initialised in declaration order: root is built from tmp and layout from root, so
  // this order must stay.
  LoggingTempDir tmp;
  fs::path root = tmp / "app";
  InstallLayout layout{root};
};

TEST_F(UpdateInstall, InstallSwitchesCurrentAndKeepsThePreviousVersion) {
  ASSERT_EQ(launcher_prints(), "0.1.18");
  auto installed = layout.install("0.1.19", testing::release_archive("0.1.19"));
  ASSERT_TRUE(installed.ok()) << installed.error();
  // The returned path goes through the "current" link rather than the version's own directory, so
  // it keeps pointing at whichever version is current.
  EXPECT_EQ(*installed, root / "current/bin/zelbra-desktop");
  // The target is relative and therefore resolved against the root, where the link lies.
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.19");
  EXPECT_EQ(launcher_prints(), "0.1.19");
  EXPECT_EQ(testing::read_file(root / "highest-version"), "0.1.19\n");
  // In the sorted list a directory comes before its contents and "0.1.18" before "0.1.19", so the
  // front entry is the old version's directory.
  EXPECT_EQ(tree_of(root / "versions").front(), "0.1.18");  // kept for going back by hand
  // A third version prunes the oldest; no staging leftovers anywhere.
  ASSERT_TRUE(layout.install("0.2.0", testing::release_archive("0.2.0")).ok());
  std::vector<std::string> versions;
  for (const auto& entry : fs::directory_iterator(root / "versions")) versions.push_back(entry.path().filename());
  std::sort(versions.begin(), versions.end());
  // After 0.1.18, 0.1.19 and 0.2.0, just the current version and the one before it remain.
  EXPECT_EQ(versions, (std::vector<std::string>{"0.1.19", "0.2.0"}));
  for (const auto& entry : fs::directory_iterator(root)) {
    // A name starting with a dot in the root would be a staging leftover.
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
  EXPECT_EQ(launcher_prints(), "0.2.0");
}

TEST_F(UpdateInstall, FailedInstallsLeaveTheOldVersionRunning) {
  struct Case {
    const char* what;
    std::string archive;
    std::function<void()> sabotage;
    const char* error;
  };
  // The rows share one installed tree, so each failure must leave it exactly as it was or the
  // following rows fail too. In the version row the archive is installed as 0.1.19 while its
  // program reports 0.1.17, so the check must rest on what the program says.
  const Case cases[] = {
      {"corrupt archive", "garbage", nullptr, "corrupt update archive"},
      {"archive without the program", testing::make_tar_gz({{"bin/other", Kind::File, "x", 0755}}), nullptr,
       "update archive has no executable bin/zelbra-desktop"},
      {"program not executable", testing::make_tar_gz({{"bin/zelbra-desktop", Kind::File, "x", 0644}}), nullptr,
       "update archive has no executable bin/zelbra-desktop"},
      {"hostile archive", testing::make_tar_gz({{"bin/zelbra-desktop", Kind::File, "x", 0755}, {"../../x", Kind::File, "x"}}),
       nullptr, "leaves the install tree"},
      // Nowhere to unpack: the versions directory cannot take new entries.
      {"versions directory unusable", testing::release_archive("0.1.19"),
       [this] {
         // The real directory is moved aside and a plain file takes its name, so creating anything
         // below "versions" fails. The loop undoes this after the install attempt.
         fs::rename(root / "versions", root / "versions-real");
         testing::write_file(root / "versions", "not a directory");
       },
       "cannot create"},
      // The program is started once before it becomes current.
      {"program of another version",
       testing::release_archive("0.1.19", testing::version_script("0.1.19", "zelbra-desktop 0.1.17")), nullptr,
       "the new program reports \"zelbra-desktop 0.1.17\" instead of \"zelbra-desktop 0.1.19\""},
      {"program that does not run here", testing::release_archive("0.1.19", "#!/bin/sh\nexit 3\n"), nullptr,
       "the new program does not run: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows without sabotage hold a null function, which must not be called.
    if (c.sabotage) c.sabotage();
    auto installed = layout.install("0.1.19", c.archive);
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    // Undone before the checks below, because "current" points into "versions" and the launcher
    // could not start 0.1.18 without it.
    if (fs::is_regular_file(root / "versions")) {
      fs::remove(root / "versions");
      fs::rename(root / "versions-real", root / "versions");
    }
    // The hostile row names "../../x", which from a directory two levels below the root would end
    // up here.
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.18");
    EXPECT_EQ(launcher_prints(), "0.1.18");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root / "versions")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"0.1.18"}) << "staging left behind";
    // A failed install must not raise the record, or a version that was not installed would count
    // as the highest one.
    EXPECT_FALSE(fs::exists(root / "highest-version"));
  }
}

TEST_F(UpdateInstall, TheHighestInstalledVersionIsRecordedAndNeverLowered) {
  auto none = layout.highest_installed();
  ASSERT_TRUE(none.ok()) << none.error();
  // Two layers: the result is a success, and the optional inside it is empty because nothing has
  // been recorded yet.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(layout.install("0.2.0", testing::release_archive("0.2.0")).ok());
  EXPECT_EQ(testing::read_file(root / "highest-version"), "0.2.0\n");
  // Recording a lower or equal version succeeds without changing the file. "0.2.0-rc.1" is in this
  // list because a pre-release ranks below its release.
  for (const char* lower : {"0.1.19", "0.2.0-rc.1", "0.2.0"}) ASSERT_TRUE(layout.record_installed(lower).ok()) << lower;
  EXPECT_EQ(layout.highest_installed().value(), "0.2.0");
  // Parts compare as numbers: 10 is above 2, although as text "0.10.0" sorts before "0.2.0".
  ASSERT_TRUE(layout.record_installed("0.10.0").ok());
  EXPECT_EQ(layout.highest_installed().value(), "0.10.0");

  // A damaged record is an error, never "nothing installed yet".
  testing::write_file(root / "highest-version", "not a version\n");
  auto damaged = layout.highest_installed();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), (root / "highest-version").string() + " holds no version");
}

TEST_F(UpdateInstall, ALeftoverDirectoryOfTheNewVersionIsReplaced) {
  // Imitates an earlier attempt that left its directory behind. Unpacking over it would mix its
  // files with the new ones, and the stale file shows whether the directory was replaced as a
  // whole.
  fs::create_directories(root / "versions/0.1.19/bin");
  testing::write_file(root / "versions/0.1.19/bin/stale", "x");
  auto installed = layout.install("0.1.19", testing::release_archive("0.1.19"));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_FALSE(fs::exists(root / "versions/0.1.19/bin/stale"));
  EXPECT_EQ(launcher_prints(), "0.1.19");
}

TEST_F(UpdateInstall, LayoutIsFoundFromTheRunningProgram) {
  // The root lies above versions/<version>/bin, so the lookup has to return the directory that
  // holds "versions".
  auto found = InstallLayout::of_executable(root / "versions/0.1.18/bin/zelbra-desktop");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->root(), root);
  // The first path lacks the versions layout and the second has another program name. The third
  // has the right shape, but nothing was ever installed under that directory, so a matching path
  // alone is not enough.
  for (const auto& elsewhere : {fs::path("/usr/bin/zelbra-desktop"), root / "versions/0.1.18/bin/other",
                                tmp / "x/versions/1.0.0/bin/zelbra-desktop"}) {
    auto refused = InstallLayout::of_executable(elsewhere);
    ASSERT_FALSE(refused.ok()) << elsewhere;
    EXPECT_NE(refused.error().find("is not installed as"), std::string::npos) << refused.error();
  }
}

}  // namespace
}  // namespace zelbra::update
