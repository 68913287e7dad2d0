// Unpacks a release archive (.tar.gz of the install tree) into an empty directory.
// Only regular files, directories and symbolic links that stay inside the tree are
// accepted: absolute names, ".." components, links pointing outside (absolute or
// with ".."), hard links and special files fail the whole extraction. Files are
// flushed to disk before this returns, so a later rename publishes complete files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace zelbra::update {

struct ExtractLimits {
  std::uint64_t max_total_bytes = 1024ull * 1024 * 1024;  // unpacked, all files together
  std::uint64_t max_entries = 100000;
};

// `destination` must exist and be empty. On failure its contents are unspecified;
// the caller throws the directory away.
Result<void> extract_tar_gz(std::string_view archive_bytes, const std::filesystem::path& destination,
                            const ExtractLimits& limits = {});

}  // namespace zelbra::update
