// Certificates for TLS tests, made in memory so no key material lives in the tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelbra::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate that is also its own CA, so a client can trust it
// directly. subject_alt_names are OpenSSL config entries such as "DNS:localhost" or
// "IP:127.0.0.1". Valid from an hour ago for a week. Throws std::runtime_error when
// OpenSSL refuses.
TestCertificate make_test_certificate(const std::vector<std::string>& subject_alt_names,
                                      std::string_view common_name = "zelbra test");

// A fresh private directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to dir/name (replacing it) and returns the full path. Throws on failure.
std::filesystem::path write_text_file(const std::filesystem::path& dir, std::string_view name,
                                 std::string_view contents);

}  // namespace zelbra::testing
