/*
 * Reads a gzip-compressed tar from memory and rebuilds it under a destination directory, one entry
 * at a time in archive order. An entry's name is first reduced to a relative path, then the
 * directories above it are made, then the entry itself. The directories met on the way are
 * collected in one set. File contents are flushed as each file is finished and the collected
 * directories after the last entry. The first failure ends the run and leaves what was already
 * written in place.
 */
#include "update/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace zelbra::update {
namespace {

namespace fs = std::filesystem;

// Frees the reader on each return path; archive_read_free also closes an archive that is still
// open.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Owns one descriptor and closes it at scope exit; a negative number means there is none. Copies
// are deleted because two owners would close the same number twice, and the second close could hit
// a descriptor opened since.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership so that the caller can close by hand and see the result; the destructor
  // then finds -1 and does nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string errno_text() { return std::strerror(errno); }

// libarchive leaves the text empty (a null pointer) for some failures, e.g. a gzip
// stream cut short inside an entry's data.
std::string archive_error(archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? text : "unknown error";
}

// The entry's name as a relative path inside the tree ("./bin/x" -> "bin/x"); none
// for the tree's own root entry.
Result<std::optional<fs::path>> relative_name(std::string_view name) {
  if (name.empty()) return fail("archive entry without a name");
  if (name.front() == '/') return fail(fmt::format("archive entry {} has an absolute path", name));
  fs::path out;
  std::size_t start = 0;
  // The bound is <=, so a trailing slash yields one last empty part, which is dropped: "./bin//x/"
  // splits into ".", "bin", "", "x", "" and comes out as "bin/x".
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    // Refused rather than resolved, so "a/../b" fails although it would end up inside the tree.
    if (part == "..") return fail(fmt::format("archive entry {} leaves the install tree", name));
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  if (out.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(out);
}

// Links may only point down into the tree, relative to where they stand; with no
// ".." anywhere no chain of links can climb out.
Result<void> check_link_target(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') {
    return fail(fmt::format("archive entry {} links outside the install tree", name));
  }
  // Compares whole components: "lib/../x" is refused, while a name that merely starts with dots,
  // such as "..lib", passes.
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    if (target.substr(start, end - start) == "..") {
      return fail(fmt::format("archive entry {} links outside the install tree", name));
    }
    start = end + 1;
  }
  return {};
}

// A directory that already exists is a success, since an archive may list a directory after an
// entry below it has caused it to be made. lstat does not follow links, so a link to a directory
// counts as a wrong file here and later entries cannot be written through it.
Result<void> make_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  if (errno == EEXIST) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(fmt::format("cannot create directory {}: a file of that name exists", path.string()));
  }
  return fail(fmt::format("cannot create directory {}: {}", path.string(), errno_text()));
}

// Makes the directories above an entry from the root down and notes each for the final flush. An
// archive may omit directory entries: "bin/x" alone still makes "bin". A top-level name has no
// parent part and makes nothing, so the root itself must exist.
Result<void> make_parents(const fs::path& root, const fs::path& relative, std::set<fs::path>& dirs) {
  fs::path current = root;
  for (const auto& part : relative.parent_path()) {
    current /= part;
    if (auto made = make_dir(current); !made) return made;
    dirs.insert(current);
  }
  return {};
}

// For directories only: fsync on a file does not promise that its name in the directory survives a
// crash.
Result<void> fsync_path(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(fmt::format("cannot flush {}: {}", path.string(), errno_text()));
  return {};
}

}  // namespace

Result<void> extract_tar_gz(std::string_view archive_bytes, const fs::path& destination, const ExtractLimits& limits) {
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return fail("cannot start reading the archive");
  // Only these two decoders are enabled, so another compression or archive format is not
  // recognised and fails.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return fail(fmt::format("corrupt update archive: {}", archive_error(reader.get())));
  }

  // Starts with the destination, which holds the top-level names. The set drops repeats and sorts
  // a parent before its children, which the closing loop relies on.
  std::set<fs::path> dirs{destination};
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Anything but a clean header ends the extraction, libarchive's warnings included.
    if (status != ARCHIVE_OK) {
      return fail(fmt::format("corrupt update archive: {}", archive_error(reader.get())));
    }
    // Counted before the test, so exactly max_entries entries pass and the next one fails. The
    // root entry and directories count too.
    if (++entries > limits.max_entries) return fail(fmt::format("update archive has more than {} entries", limits.max_entries));
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) return fail("archive entry with an unreadable name");
    const std::string_view name(raw_name);
    auto relative = relative_name(name);
    if (!relative) return fail(relative.error());
    // Tested ahead of the type, because a hard link entry can carry the type of a regular file and
    // would then be unpacked as one.
    if (archive_entry_hardlink(entry)) return fail(fmt::format("archive entry {} is a hard link; not supported", name));
    const auto type = archive_entry_filetype(entry);
    if (!*relative) {
      if (type == AE_IFDIR) continue;  // "./" itself
      return fail(fmt::format("archive entry {} has no usable name", name));
    }
    const fs::path target = destination / **relative;
    if (auto parents = make_parents(destination, **relative, dirs); !parents) return parents;

    if (type == AE_IFDIR) {
      if (auto made = make_dir(target); !made) return made;
      dirs.insert(target);
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      // A null link text is checked as an empty one and refused, so symlink below is not reached
      // with null.
      if (auto ok = check_link_target(name, link ? link : ""); !ok) return ok;
      if (::symlink(link, target.c_str()) != 0) {
        return fail(fmt::format("cannot create link {}: {}", target.string(), errno_text()));
      }
    } else if (type == AE_IFREG) {
      // Owner may write, everyone may read; execute bits as packed.
      const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
      // O_EXCL demands a new file: a repeated name, or a link already standing there, fails
      // instead of being overwritten or followed. As for the mode, a packed 0777 becomes 0755 and
      // 0444 becomes 0644, before the umask applies.
      Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (fd.get() < 0) return fail(fmt::format("cannot create {}: {}", target.string(), errno_text()));
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // The furthest offset reached in this file. Sparse files arrive as blocks with gaps, and the
      // gaps count towards the limit: after 4096 bytes at offset 0, a block of 512 at 1048576 ends
      // at 1049088 and adds 1044992 to the total.
      std::uint64_t written_end = 0;
      while (true) {
        const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail(fmt::format("corrupt update archive: {}", archive_error(reader.get())));
        const auto end = static_cast<std::uint64_t>(offset) + size;
        if (end > written_end) {
          total += end - written_end;
          written_end = end;
        }
        // Tested before the block is written, so the block that breaks the limit never reaches the
        // disk.
        if (total > limits.max_total_bytes) {
          return fail(fmt::format("update archive unpacks to more than {} bytes", limits.max_total_bytes));
        }
        const char* bytes = static_cast<const char*>(block);
        std::size_t done = 0;
        // pwrite may take only part of a block, so the rest is retried further on. Writing at the
        // block's own offset keeps the gaps of a sparse file, and a result of 0 counts as failure
        // so the loop cannot spin.
        while (done < size) {
          const ssize_t n = ::pwrite(fd.get(), bytes + done, size - done, offset + static_cast<la_int64_t>(done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return fail(fmt::format("cannot write {}: {}", target.string(), errno_text()));
          done += static_cast<std::size_t>(n);
        }
      }
      if (::fsync(fd.get()) != 0) {
        return fail(fmt::format("cannot write {}: {}", target.string(), errno_text()));
      }
      // Closed by hand because a write error may surface only here, where the destructor would
      // drop it.
      if (::close(fd.release()) != 0) return fail(fmt::format("cannot write {}: {}", target.string(), errno_text()));
    } else {
      return fail(fmt::format("archive entry {} is not a file, directory or link", name));
    }
  }
  // Reverse order flushes children before their parents and the destination last.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (auto flushed = fsync_path(*it); !flushed) return flushed;
  }
  return {};
}

}  // namespace zelbra::update
