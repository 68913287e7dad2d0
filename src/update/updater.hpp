// Our own updater: reads the release manifest, downloads the archive for this
// platform, checks its minisign signature against the configured key, installs it
// next to the running version and restarts into it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/proxy.hpp"
#include "platform/restarter.hpp"
#include "runtime/blocking.hpp"
#include "update/archive.hpp"
#include "update/install_layout.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "util/result.hpp"

namespace zelbra::net {
class HttpClient;
}

namespace zelbra::update {

class Updater {
 public:
  virtual ~Updater() = default;
  // The release the manifest offers when it is newer than the running version.
  virtual boost::asio::awaitable<Result<std::optional<Release>>> check() = 0;
  // Downloads, verifies and installs the release; answers the new program's path.
  virtual boost::asio::awaitable<Result<std::filesystem::path>> download_and_install(Release release) = 0;
  // Replaces the process with the new program; returns only on failure.
  virtual Result<void> restart(const std::filesystem::path& program) = 0;
};

struct UpdaterSettings {
  std::string manifest_url;
  std::string public_key;  // base64 of the minisign public-key file's text
  std::string platform_key;
  std::string current_version;
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_archive_bytes = 256 * 1024 * 1024;
  std::chrono::milliseconds manifest_timeout{30000};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(15)};
  ExtractLimits extract;
  net::ProxySettings proxy;  // for the manifest and the archive
};

// The trusted comment the release script signs with each archive:
// "zelbra <version> <platform key>". A signature carrying any other comment belongs to
// another release or platform and is refused.
std::string release_trusted_comment(std::string_view version, std::string_view platform_key);

// The manifest and the archive come over https; plain http only from a loopback host
// (the development stack and the tests). `what` names the address in the error.
Result<void> check_update_transport(std::string_view url, std::string_view what);

// Where to install; asked at install time, since only an installed copy has a layout.
using LayoutProvider = std::function<Result<InstallLayout>()>;

class SignedUpdater final : public Updater {
 public:
  // Fails when a setting is unusable (no or bad public key, bad manifest URL).
  static Result<std::shared_ptr<SignedUpdater>> create(boost::asio::any_io_executor executor, UpdaterSettings settings,
                                                       LayoutProvider layout,
                                                       std::shared_ptr<platform::Restarter> restarter,
                                                       BlockingPool& blocking);

  boost::asio::awaitable<Result<std::optional<Release>>> check() override;
  boost::asio::awaitable<Result<std::filesystem::path>> download_and_install(Release release) override;
  Result<void> restart(const std::filesystem::path& program) override;

  // The version a release must be newer than: the running one or, when higher, the
  // highest this layout ever installed (so an old signed build never comes back).
  Result<std::string> version_floor() const;

  SignedUpdater(UpdaterSettings settings, MinisignKey key, std::shared_ptr<net::HttpClient> manifest_http,
                std::shared_ptr<net::HttpClient> download_http, LayoutProvider layout,
                std::shared_ptr<platform::Restarter> restarter, BlockingPool& blocking);

 private:
  UpdaterSettings settings_;
  MinisignKey key_;
  std::shared_ptr<net::HttpClient> manifest_http_;
  std::shared_ptr<net::HttpClient> download_http_;
  LayoutProvider layout_;
  std::shared_ptr<platform::Restarter> restarter_;
  BlockingPool& blocking_;
};

}  // namespace zelbra::update
