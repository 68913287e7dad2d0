/*
 * Reads the release manifest, decides whether it offers a newer version, and downloads, verifies
 * and installs the archive. create tests the settings and builds separate HTTP clients for
 * manifest and archive. check answers a release, download_and_install takes it and repeats the
 * version and address tests, and restart is given the path that the install answered. The
 * signature is checked over the whole archive in memory before the layout gets it, and both steps
 * run on the blocking pool.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "update/version.hpp"
#include "util/text.hpp"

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
  // Bytes that must have arrived before the next log line; 0 lets the first call log.
  std::uint64_t next_step = 0;
  void operator()(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (received < next_step) return;
    // A total below 10 also takes the 8 MiB step, because its tenth would be 0 and the next line
    // divides by the step.
    const std::uint64_t step = total && *total >= 10 ? *total / 10 : 8 * 1024 * 1024;
    // The next multiple of the step above what has arrived: with a total of 1000 the step is 100,
    // so 250 received sets 300. A large chunk that passes several steps is logged once.
    next_step = (received / step + 1) * step;
    std::vector<log::Field> fields{log::field("received", received)};
    if (total) fields.push_back(log::field("total", *total));
    log::debug(kTarget, "aktualizacja: pobieranie", std::move(fields));
  }
};

}  // namespace

std::string release_trusted_comment(std::string_view version, std::string_view platform_key) {
  // Compared as a whole with the signed comment, so a change of wording or spacing here refuses
  // archives signed with the former text.
  return fmt::format("zelbra {} {}", version, platform_key);
}

Result<void> check_update_transport(std::string_view url, std::string_view what) {
  // Taken apart as the HTTP client will, so the host judged is the host connected to.
  auto endpoint = net::parse_endpoint(url, net::UrlFamily::Http);
  if (!endpoint) return fail(fmt::format("{} is not an http(s) address", what));
  if (endpoint->tls) return {};
  // An endpoint with an address is judged by that address; otherwise the host must be exactly
  // "localhost", so plain http to another name is refused.
  const bool loopback = endpoint->address ? endpoint->address->is_loopback() : endpoint->host == "localhost";
  if (loopback) return {};
  // The origin alone: the rest of an address may carry a token.
  return fail(fmt::format("{} must use https (plain http only on a loopback host): {}", what, endpoint->origin));
}

Result<std::shared_ptr<SignedUpdater>> SignedUpdater::create(boost::asio::any_io_executor executor,
                                                             UpdaterSettings settings, LayoutProvider layout,
                                                             std::shared_ptr<platform::Restarter> restarter,
                                                             BlockingPool& blocking) {
  if (settings.public_key.empty()) return fail("no update public key configured");
  auto key = MinisignKey::from_setting(settings.public_key);
  if (!key) return fail(key.error());
  if (auto transport = check_update_transport(settings.manifest_url, "the update manifest URL"); !transport) {
    return fail(transport.error());
  }
  // Only parsed to fail early: the text itself is kept, and the later comparisons with a release
  // depend on it being readable.
  if (auto current = parse_version(settings.current_version); !current) return fail(current.error());
  // Timeout and body limit are set per client, hence two of them: by default 30 seconds and 1 MiB
  // for the manifest, 15 minutes and 256 MiB for the archive.
  auto manifest_http = net::HttpClient::create(
      executor, net::HttpClientOptions{.timeout = settings.manifest_timeout,
                                       .max_body_bytes = settings.max_manifest_bytes,
                                       .proxy = settings.proxy});
  if (!manifest_http) return fail(manifest_http.error());
  auto download_http = net::HttpClient::create(
      executor, net::HttpClientOptions{.timeout = settings.download_timeout,
                                       .max_body_bytes = settings.max_archive_bytes,
                                       .proxy = settings.proxy});
  if (!download_http) return fail(download_http.error());
  return std::make_shared<SignedUpdater>(std::move(settings), std::move(*key), std::move(*manifest_http),
                                         std::move(*download_http), std::move(layout), std::move(restarter), blocking);
}

// Checks nothing itself. It is public because make_shared in create has to reach it; use create,
// which tests the settings. The pool is held by reference and must outlive the updater.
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

Result<std::string> SignedUpdater::version_floor() const {
  if (!layout_) return settings_.current_version;
  auto layout = layout_();
  // A copy outside an install layout has no record; its install fails later anyway.
  if (!layout) return settings_.current_version;
  // A failure here is passed on: falling back to the running version could let in a build older
  // than one already installed.
  auto highest = layout->highest_installed();
  if (!highest) return fail(highest.error());
  if (!*highest) return settings_.current_version;
  auto higher = is_newer(**highest, settings_.current_version);
  if (!higher) return fail(higher.error());
  // Running 1.4.0 with 1.5.0 installed before gives 1.5.0, so a manifest that offers 1.4.2 brings
  // no update.
  return *higher ? **highest : settings_.current_version;
}

boost::asio::awaitable<Result<std::optional<Release>>> SignedUpdater::check() {
  auto response = co_await manifest_http_->get(settings_.manifest_url);
  if (!response) co_return fail(fmt::format("manifest request failed: {}", response.error()));
  if (!response->is_success()) {
    co_return fail(fmt::format("manifest request failed with status: {}", net::status_text(response->status)));
  }
  auto release = parse_manifest(response->body, settings_.platform_key);
  if (!release) co_return fail(release.error());
  auto floor = version_floor();
  if (!floor) co_return fail(floor.error());
  auto newer = is_newer(release->version, *floor);
  if (!newer) co_return fail(newer.error());
  // Nothing newer is a normal answer and not an error.
  if (!*newer) co_return std::optional<Release>();
  // This address comes from the manifest and not from the settings, so create could not test it.
  // Doing it here keeps an unusable release from being offered to the user.
  if (auto transport = check_update_transport(release->url, "the update archive URL"); !transport) {
    co_return fail(transport.error());
  }
  co_return std::optional<Release>(std::move(*release));
}

boost::asio::awaitable<Result<std::filesystem::path>> SignedUpdater::download_and_install(Release release) {
  // Never go back: a manifest that turned older since the check changes nothing.
  auto floor = version_floor();
  if (!floor) co_return fail(floor.error());
  auto newer = is_newer(release.version, *floor);
  if (!newer) co_return fail(newer.error());
  // Unlike in check this is an error, since the caller asked for this very release. It also stops
  // a second install of a version that is in place but not yet running.
  if (!*newer) co_return fail(fmt::format("version {} is not newer than {}", release.version, *floor));
  if (auto transport = check_update_transport(release.url, "the update archive URL"); !transport) {
    co_return fail(transport.error());
  }
  // Asked before the download, so a copy without an install layout fails here and does not fetch
  // the archive first. version_floor lets that case pass.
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
  // The job holds its own key, settings and layout and does not capture this, so it does not reach
  // into the updater from another thread. The archive sits behind a shared_ptr, so copying the job
  // does not copy the bytes.
  auto verify_and_install = [key = key_, archive, release = std::move(release), layout = std::move(*layout),
                             platform_key = settings_.platform_key,
                             limits = settings_.extract]() -> Result<std::filesystem::path> {
    // Has to come before install: a signature that does not match ends the job with nothing
    // unpacked.
    auto comment = key.verify(*archive, release.signature);
    if (!comment) return fail(comment.error());
    // The manifest is not signed: the signed comment is what vouches for the version
    // and the platform it names.
    const std::string expected = release_trusted_comment(release.version, platform_key);
    // Suppose the manifest names 2.0.0 but gives the archive and signature of 1.3.0. The signature
    // itself verifies, yet its comment names 1.3.0, so the old build is not installed as 2.0.0.
    if (*comment != expected) {
      return fail(fmt::format("the signature is for \"{}\", not for \"{}\"", text::cut(*comment, 120), expected));
    }
    return layout.install(release.version, *archive, limits);
  };
  auto installed = co_await run_blocking(blocking_, std::move(verify_and_install));
  co_return installed;
}

Result<void> SignedUpdater::restart(const std::filesystem::path& program) {
  // create accepts a null restarter; checking and installing still work then, and this step alone
  // fails.
  if (!restarter_) return fail("restart is not available");
  return restarter_->restart(program);
}

}  // namespace zelbra::update
