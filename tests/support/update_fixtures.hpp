// Helpers for the updater tests: signing keys and signatures made with the real
// minisign program, .tar.gz archives built with libarchive (including hostile ones a
// release tool would never write), and an installed tree with a runnable program.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/logging_fixture.hpp"

extern char** environ;

namespace zelbra::testing {

// Runs a program with arguments (no shell); true when it exits with status 0. Its
// standard output and error go to `output` when given.
inline bool run_program(const std::vector<std::string>& args, const std::filesystem::path* output = nullptr) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string sink = output ? output->string() : "/dev/null";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A minisign key pair without a password, in its own directory.
class MinisignKeyPair {
 public:
  explicit MinisignKeyPair(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (!run_program({"minisign", "-G", "-W", "-p", public_file().string(), "-s", secret_file().string()})) {
      throw std::runtime_error("minisign -G failed (is minisign installed? scripts/setup.sh installs it)");
    }
  }
  std::filesystem::path public_file() const { return dir_ / "key.pub"; }
  std::filesystem::path secret_file() const { return dir_ / "key.sec"; }
  std::string public_text() const { return read_file(public_file()); }

  // The .minisig text for `bytes`; prehashed unless `legacy`.
  std::string sign(const std::string& bytes, const std::string& trusted_comment = "timestamp:1 file:zelbra.tar.gz",
                   bool legacy = false) const {
    const auto file = dir_ / "payload";
    const auto sig = dir_ / "payload.minisig";
    write_file(file, bytes);
    std::vector<std::string> args{"minisign", "-S", "-s", secret_file().string(), "-m", file.string(),
                                  "-x", sig.string(), "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    if (!run_program(args)) throw std::runtime_error("minisign -S failed");
    return read_file(sig);
  }

 private:
  std::filesystem::path dir_;
};

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string name;
  Kind kind = Kind::File;
  std::string content;  // file bytes, or the link target
  unsigned mode = 0644;
};

// A gzip-compressed tar of exactly these entries, names as given.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct Sink {
    static la_ssize_t write(archive*, void* self, const void* data, size_t size) {
      static_cast<std::string*>(self)->append(static_cast<const char*>(data), size);
      return static_cast<la_ssize_t>(size);
    }
  };
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, &Sink::write, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The program of an installed version: a script that prints its version, and with
// "--version" the line the real program prints (the installer runs it that way).
inline std::string version_script(const std::string& version, const std::string& version_line = "") {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" +
         (version_line.empty() ? "zelbra-desktop " + version : version_line) + "'; exit 0; fi\necho " + version + "\n";
}

// A release archive as the release tool writes it; `program` replaces its program.
inline std::string release_archive(const std::string& version, const std::string& program = "") {
  return make_tar_gz({
      {"./", TarEntry::Kind::Dir, "", 0755},
      {"./bin/", TarEntry::Kind::Dir, "", 0755},
      {"./bin/zelbra-desktop", TarEntry::Kind::File, program.empty() ? version_script(version) : program, 0755},
      {"./share/zelbra/README", TarEntry::Kind::File, "release " + version + "\n", 0644},
      {"./lib/libzelbra.so", TarEntry::Kind::Symlink, "libzelbra.so.1", 0777},
      {"./lib/libzelbra.so.1", TarEntry::Kind::File, "not really a library", 0644},
  });
}

// <root>/versions/<version>/bin/zelbra-desktop and <root>/current pointing at it.
inline void make_installed_tree(const std::filesystem::path& root, const std::string& version) {
  const auto bin = root / "versions" / version / "bin";
  std::filesystem::create_directories(bin);
  write_file(bin / "zelbra-desktop", version_script(version));
  ::chmod((bin / "zelbra-desktop").c_str(), 0755);
  std::filesystem::create_symlink(std::filesystem::path("versions") / version, root / "current");
}

// What the installed launcher prints when started, or none when it does not run.
inline std::optional<std::string> run_launcher(const std::filesystem::path& root, const std::filesystem::path& scratch) {
  const auto out = scratch / "launcher.out";
  if (!run_program({(root / "current" / "bin" / "zelbra-desktop").string()}, &out)) return std::nullopt;
  auto text = read_file(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace zelbra::testing
