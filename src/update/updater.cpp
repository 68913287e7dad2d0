#include "update/updater.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "logging/log.hpp"
#include "net/http_client.hpp"
#include "update/version.hpp"

// GCC 12 takes Asio's frame allocator (aligned_alloc paired with the frame's own
// operator delete) for a mismatch when it inlines a coroutine's frame allocation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zelbra::update {
namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::update";

// Logs the download at every tenth of the declared length, or every 8 MiB when the
// server did not declare one.
struct ProgressLog {
  std::uint64_t next_step = 0;
  void operator()(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (received < next_step) return;
    const std::uint64_t step = total && *total >= 10 ? *total / 10 : 8 * 1024 * 1024;
    next_step = (received / step + 1) * step;
    std::vector<log::Field> fields{log::field("received", received)};
    if (total) fields.push_back(log::field("total", *total));
    log::debug(kTarget, "aktualizacja: pobieranie", std::move(fields));
  }
};

}  // namespace

Result<std::shared_ptr<SignedUpdater>> SignedUpdater::create(boost::asio::any_io_executor executor,
                                                             UpdaterSettings settings, LayoutProvider layout,
                                                             std::shared_ptr<platform::Restarter> restarter,
                                                             BlockingPool& blocking) {
  if (settings.public_key.empty()) return fail("no update public key configured");
  auto key = MinisignKey::from_setting(settings.public_key);
  if (!key) return fail(key.error());
  auto url = boost::urls::parse_absolute_uri(settings.manifest_url);
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) {
    return fail("the update manifest URL is not an http(s) address");
  }
  if (auto current = parse_version(settings.current_version); !current) return fail(current.error());
  auto manifest_http = net::HttpClient::create(
      executor, net::HttpClientOptions{.timeout = settings.manifest_timeout, .max_body_bytes = settings.max_manifest_bytes});
  if (!manifest_http) return fail(manifest_http.error());
  auto download_http = net::HttpClient::create(
      executor, net::HttpClientOptions{.timeout = settings.download_timeout, .max_body_bytes = settings.max_archive_bytes});
  if (!download_http) return fail(download_http.error());
  return std::make_shared<SignedUpdater>(std::move(settings), std::move(*key), std::move(*manifest_http),
                                         std::move(*download_http), std::move(layout), std::move(restarter), blocking);
}

SignedUpdater::SignedUpdater(UpdaterSettings settings, MinisignKey key, std::shared_ptr<net::HttpClient> manifest_http,
                             std::shared_ptr<net::HttpClient> download_http, LayoutProvider layout,
                             std::shared_ptr<platform::Restarter> restarter, BlockingPool& blocking)
    : settings_(std::move(settings)),
      key_(std::move(key)),
      manifest_http_(std::move(manifest_http)),
      download_http_(std::move(download_http)),
      layout_(std::move(layout)),
      restarter_(std::move(restarter)),
      blocking_(blocking) {}

boost::asio::awaitable<Result<std::optional<Release>>> SignedUpdater::check() {
  auto response = co_await manifest_http_->get(settings_.manifest_url);
  if (!response) co_return fail(fmt::format("manifest request failed: {}", response.error()));
  if (!response->is_success()) {
    co_return fail(fmt::format("manifest request failed with status: {}", net::status_text(response->status)));
  }
  auto release = parse_manifest(response->body, settings_.platform_key);
  if (!release) co_return fail(release.error());
  auto newer = is_newer(release->version, settings_.current_version);
  if (!newer) co_return fail(newer.error());
  if (!*newer) co_return std::optional<Release>();
  co_return std::optional<Release>(std::move(*release));
}

boost::asio::awaitable<Result<std::filesystem::path>> SignedUpdater::download_and_install(Release release) {
  // Never go back: a manifest that turned older since the check changes nothing.
  auto newer = is_newer(release.version, settings_.current_version);
  if (!newer) co_return fail(newer.error());
  if (!*newer) {
    co_return fail(fmt::format("version {} is not newer than {}", release.version, settings_.current_version));
  }
  auto layout = layout_ ? layout_() : Result<InstallLayout>(fail("no install location"));
  if (!layout) co_return fail(layout.error());

  net::HttpRequest request{.url = release.url, .binary_body = true};
  request.on_progress = ProgressLog{};
  auto response = co_await download_http_->send(std::move(request));
  if (!response) co_return fail(fmt::format("download failed: {}", response.error()));
  if (!response->is_success()) {
    co_return fail(fmt::format("Download request failed with status: {}", net::status_text(response->status)));
  }
  log::debug(kTarget, "aktualizacja: pobrano", {log::field("bytes", response->body.size())});

  // Checking and unpacking hundreds of megabytes must not stall the runtime thread.
  auto archive = std::make_shared<std::string>(std::move(response->body));
  auto verify_and_install = [key = key_, archive, release = std::move(release), layout = std::move(*layout),
                             limits = settings_.extract]() -> Result<std::filesystem::path> {
    if (auto valid = key.verify(*archive, release.signature); !valid) return fail(valid.error());
    return layout.install(release.version, *archive, limits);
  };
  auto installed = co_await run_blocking(blocking_, std::move(verify_and_install));
  co_return installed;
}

Result<void> SignedUpdater::restart(const std::filesystem::path& program) {
  if (!restarter_) return fail("restart is not available");
  return restarter_->restart(program);
}

}  // namespace zelbra::update
