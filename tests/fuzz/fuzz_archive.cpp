// The update archive's extraction. Each input is unpacked into a fresh folder of its
// own, which is removed afterwards; nothing may appear beside that folder, and every
// link left inside it must point inside it.
// The input is the archive (.tar.gz, or a plain .tar, which the reader also takes).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.hpp"
#include "update/archive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zelbra;

// On a memory file system where there is one: the extraction flushes every file.
// Never freed: the exit handler that removes it runs after static destructors.
const fs::path& scratch_base() {
  static const fs::path* base = [] {
    // scripts/fuzz.sh names a folder it removes itself, even after a crash.
    std::error_code ec;
    const char* given = std::getenv("ZELBRA_FUZZ_SCRATCH");
    fs::path parent = given && *given ? fs::path(given)
                      : fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                            : fs::temp_directory_path();
    std::string pattern = (parent / "zelbra-fuzz-archive-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    auto* made = new fs::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_base(), ignored);
    });
    return made;
  }();
  return *base;
}

// Whether `path`, with every link on the way followed, stays below `root`.
bool resolves_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return true;  // a loop or a dangling link: leads nowhere at all
  const auto [r, p] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  return r == root.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& base = scratch_base();
  std::string pattern = (base / "in-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  const fs::path folder(pattern);
  const fs::path tree = folder / "tree";
  fs::create_directory(tree);

  update::ExtractLimits limits;
  limits.max_total_bytes = 1 << 20;
  limits.max_entries = 256;
  auto extracted = update::extract_tar_gz(std::string_view(reinterpret_cast<const char*>(data), size), tree, limits);

  // Nothing beside the tree: the folder holds the tree alone, and the scratch base
  // this input's folder alone.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    FUZZ_CHECK(entry.path() == tree, entry.path().string());
  }
  std::size_t inputs = 0;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    FUZZ_CHECK(entry.path() == folder, entry.path().string());
    ++inputs;
  }
  FUZZ_CHECK(inputs == 1, base.string());
  FUZZ_CHECK(fs::is_directory(fs::symlink_status(tree)), tree.string());

  std::uintmax_t bytes = 0;
  const fs::path root = fs::canonical(tree);
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      FUZZ_CHECK(resolves_inside(it->path(), root), it->path().string());
    } else if (fs::is_regular_file(status)) {
      bytes += it->file_size();
      // Written with the owner's rights and the execute bits only.
      struct stat st {};
      FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0 && (st.st_mode & 07022) == 0, it->path().string());
    } else {
      FUZZ_CHECK(fs::is_directory(status), it->path().string());
    }
  }
  FUZZ_CHECK(bytes <= limits.max_total_bytes, tree.string());
  if (!extracted) FUZZ_CHECK(!extracted.error().empty(), "empty error");

  fs::remove_all(folder, ec);
  FUZZ_CHECK(!ec, ec.message());
  return 0;
}
