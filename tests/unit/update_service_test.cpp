// The update check, the pending release and install_update, end to end: our updater
// against a real local HTTP server, archives signed with the real minisign program
// and an installed tree on disk.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <map>
#include <mutex>

#include "app/update_commands.hpp"
#include "update/update_service.hpp"
#include "logging/log.hpp"
#include "support/event_log.hpp"
#include "support/run_coro.hpp"
#include "support/test_http_server.hpp"
#include "support/update_fixtures.hpp"
#include "util/strict_json.hpp"

namespace zelbra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::LoggingTempDir;
using testing::MinisignKeyPair;
using testing::run_coro;

// Drives the update service from check to install against a local HTTP server and an installed
// tree on disk. A test publishes a manifest and a signed archive as routes, then runs the
// service's coroutines on the fixture's io_context. A check leaves its result in the shared
// pending release, and install takes it from there, so a test must check, or plant a release by
// hand, before it installs. The results are read back from the event log, the captured log lines,
// the fake restarter and the version the launcher prints.
constexpr std::string_view kPlatform = "test-platform";

// Stands in for the process restart: it records the program path and reports success, so install()
// returns to the test and the path can be compared.
class FakeRestarter final : public platform::Restarter {
 public:
  Result<void> restart(const fs::path& program) override {
    started.push_back(program);
    return {};  // as if the process had been replaced
  }
  std::vector<fs::path> started;
};

// Each test starts with 0.1.18 installed and 0.1.19 on offer. Members are built in order of
// declaration and destroyed in reverse, so the order below matters: the keys and the root need the
// temporary directory, and the server must come after the mutex and the routes its handler uses,
// so that it is gone before they are.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_installed_tree(root, "0.1.18");
    publish("0.1.19");
  }

  // Serves a release: the manifest names it and the archive is signed by `signer`.
  void publish(const std::string& version, const MinisignKeyPair* signer = nullptr) {
    // The signature covers this very archive and a comment naming the version and kPlatform, which
    // install compares with what the manifest promised. A null signer means the fixture's own key,
    // the one settings() configures; passing another pair gives a well-formed signature that the
    // updater must refuse.
    const auto archive = testing::release_archive(version);
    const auto signature = (signer ? *signer : keys).sign(archive, update::release_trusted_comment(version, kPlatform));
    set_route("/latest.json", testing::Reply{.body = manifest(version, signature)});
    set_route("/zelbra.tar.gz", testing::Reply{.body = archive});
  }

  std::string manifest(const std::string& version, const std::string& signature_text) {
    // The signature is a text of several lines, so the manifest carries it base64-encoded. The url
    // uses the server's actual origin and is therefore built anew for each manifest.
    boost::json::object entry{{"url", server.origin() + "/zelbra.tar.gz"},
                              {"signature", update::encode_base64(signature_text)}};
    boost::json::object platforms;
    platforms[kPlatform] = entry;
    return json::serialize(boost::json::object{
        {"version", version}, {"notes", "Poprawki"}, {"pub_date", "2026-12-01T10:00:00Z"}, {"platforms", platforms}});
  }

  // Replaces the reply for a path that already has one. The server's handler looks routes up under
  // the same mutex, so a test can change a reply while the server is up.
  void set_route(const std::string& path, testing::Reply reply) {
    std::lock_guard lock(routes_mutex);
    routes[path] = std::move(reply);
  }

  // Returns a fresh value at each call, so a test can spoil one field, such as the key or the size
  // cap, and leave the rest valid.
  update::UpdaterSettings settings() {
    return update::UpdaterSettings{
        .manifest_url = server.origin() + "/latest.json",
        .public_key = update::encode_base64(keys.public_text()),
        .platform_key = std::string(kPlatform),
        .current_version = "0.1.18",
        .manifest_timeout = std::chrono::seconds(30),
        .download_timeout = std::chrono::seconds(30),
    };
  }

  std::shared_ptr<UpdateService> service_with(Result<std::shared_ptr<update::SignedUpdater>> made,
                                              std::chrono::milliseconds interval = kUpdateCheckInterval) {
    using UpdaterResult = Result<std::shared_ptr<update::Updater>>;
    // A Result holding a SignedUpdater is a different type from one holding its base class, so the
    // value or the error is moved over by hand. The error is kept, not asserted on: the service is
    // still built and reports it when a check or an install asks for the updater.
    const UpdaterResult updater =
        made ? UpdaterResult(std::shared_ptr<update::Updater>(*made)) : UpdaterResult(fail(made.error()));
    // The pending release is shared by every service a test makes here, so what one service found
    // can be installed by another.
    return std::make_shared<UpdateService>(
        "0.1.18", pending,
        UpdateHooks{
            .current_session = [this]() { return current_session(); },
            .events = events.bus,
            .updater = [updater] { return updater; },
        },
        interval);
  }

  // Does not fail when the settings are unusable. The failed result travels through service_with
  // into the hook, which is how tests reach the "updater niedostepny" errors.
  std::shared_ptr<UpdateService> make_service(update::UpdaterSettings s) {
    auto made = update::SignedUpdater::create(
        ctx.get_executor(), std::move(s), [this]() -> Result<update::InstallLayout> { return update::InstallLayout(root); },
        restarter, pool);
    return service_with(std::move(made));
  }

  // Counts exact matches of the request target. Tests use zero to prove that a refusal came before
  // any network traffic, which an error text alone would not show.
  std::size_t requests_for(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.target == path;
    return n;
  }

  // Runs the installed program through the launcher, so the answer shows which version would
  // really start, not just where a link points.
  std::optional<std::string> launcher_prints() { return testing::run_launcher(root, tmp.path()); }

  log::Capture capture;
  LoggingTempDir tmp;
  MinisignKeyPair keys{tmp / "keys"};
  fs::path root = tmp / "app";
  std::mutex routes_mutex;
  // Plays the lesson lookup the service calls before it checks or installs. Nothing is awaited
  // while the lock is held, so the coroutine cannot be suspended with the mutex locked.
  boost::asio::awaitable<std::optional<std::string>> current_session() {
    std::lock_guard lock(routes_mutex);
    co_return session;
  }
  std::map<std::string, testing::Reply> routes;
  std::optional<std::string> session;
  // Looks the target up at each request, so a route set after the server started takes effect at
  // once. The reply is copied out under the lock, and a path without a route answers 404.
  testing::TestHttpServer server{[this](const testing::Request& request) {
    std::lock_guard lock(routes_mutex);
    auto it = routes.find(request.target);
    return it != routes.end() ? it->second : testing::Reply{.status = 404};
  }};
  // Nothing runs on this context by itself: work advances only while run_coro or run_until drives
  // it.
  asio::io_context ctx;
  BlockingPool pool{1};
  std::shared_ptr<FakeRestarter> restarter = std::make_shared<FakeRestarter>();
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  testing::EventLog events;
};

// The second half publishes a still newer release without installing the first, so the pending
// version must be overwritten and a second event sent.
TEST_F(UpdateFlow, ANewerReleaseIsKeptAndAnnouncedAndALaterOneReplacesIt) {
  auto service = make_service(settings());
  auto checked = run_coro(ctx, service->check(false));
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ(json::serialize(to_json(**checked)), R"({"available":"0.1.19","current":"0.1.18"})");
  EXPECT_EQ(pending->version(), "0.1.19");
  ASSERT_EQ(events.entries().size(), 1u);
  // The payload is JSON text, so the version arrives with its quotes: the seven-character string
  // \"0.1.19\" would not match without them.
  EXPECT_EQ(events.entries()[0], (std::pair<std::string, std::string>{"update:available", "\"0.1.19\""}));
  EXPECT_TRUE(capture.contains("aktualizacja: dostepna nowa wersja - zglaszam do okna current=0.1.18 available=0.1.19"));

  // A prerelease is offered too when it ranks higher: 0.2.0-beta.1 beats the installed 0.1.18 on
  // its minor number, before the suffix counts.
  publish("0.2.0-beta.1");
  ASSERT_TRUE(run_coro(ctx, service->check(false)).ok());
  EXPECT_EQ(pending->version(), "0.2.0-beta.1");
  ASSERT_EQ(events.entries().size(), 2u);
  EXPECT_EQ(events.entries()[1].second, "\"0.2.0-beta.1\"");
}

TEST_F(UpdateFlow, TheSameOrAnOlderVersionIsNoUpdate) {
  auto service = make_service(settings());
  // Each entry probes one rule of the ordering. 0.1.18-rc.1 comes before the finished 0.1.18, and
  // 0.0.99 is older because the minor number decides before the patch number, however large that
  // is.
  for (const char* version : {"0.1.18", "0.1.17", "0.1.18-rc.1", "0.0.99"}) {
    publish(version);
    auto checked = run_coro(ctx, service->check(false));
    ASSERT_TRUE(checked.ok()) << checked.error();
    // A check that finds nothing newer still succeeds and carries a result with a null
    // "available". That differs from a skipped check, which has no result at all.
    EXPECT_EQ(json::serialize(to_json(**checked)), R"({"available":null,"current":"0.1.18"})") << version;
  }
  EXPECT_FALSE(pending->version());
  EXPECT_TRUE(events.entries().empty());
  EXPECT_TRUE(capture.contains("aktualizacja: brak nowszej wersji"));
}

// The argument of check() tells a manual check (true) from an automatic one (false). Only the
// automatic one gives way to a lesson.
TEST_F(UpdateFlow, DuringALessonOnlyTheManualCheckRuns) {
  auto service = make_service(settings());
  session = "lesson-1";
  auto skipped = run_coro(ctx, service->check(false));
  ASSERT_TRUE(skipped.ok());
  // Success with an empty optional means "skipped". A caller has to look at both layers, since
  // ok() alone does not promise a result.
  EXPECT_FALSE(skipped->has_value());
  EXPECT_EQ(requests_for("/latest.json"), 0u);
  EXPECT_TRUE(capture.contains("aktualizacja: trwa lekcja - pomijam sprawdzenie"));

  auto forced = run_coro(ctx, service->check(true));
  ASSERT_TRUE(forced.ok()) << forced.error();
  EXPECT_EQ((*forced)->available, "0.1.19");
  // Exactly one request in total: the manual check sent it, and the skipped one before it added
  // none.
  EXPECT_EQ(requests_for("/latest.json"), 1u);
}

TEST_F(UpdateFlow, InstallDownloadsVerifiesSwitchesAndRestarts) {
  auto service = make_service(settings());
  ASSERT_TRUE(run_coro(ctx, service->check(false)).ok());
  auto installed = run_coro(ctx, service->install());
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_EQ(restarter->started.size(), 1u);
  // The path goes through the "current" link and not through a versions directory, so the same
  // path starts the new version once the link has been switched.
  EXPECT_EQ(restarter->started[0], root / "current/bin/zelbra-desktop");
  EXPECT_EQ(launcher_prints(), "0.1.19");
  // Install takes the release out of the pending slot, so a second install without a new check
  // would have nothing to work on.
  EXPECT_FALSE(pending->version());
  EXPECT_TRUE(capture.contains("aktualizacja: instaluje na zadanie uzytkownika version=0.1.19"));
  EXPECT_TRUE(capture.contains("aktualizacja: pobieranie"));
  EXPECT_TRUE(capture.contains("aktualizacja: zainstalowana, restartuje"));
}

// The lesson is tested before the pending release is taken. If the order were reversed, the
// refusal would lose the release and the second install below, which runs without a new check,
// would fail.
TEST_F(UpdateFlow, InstallDuringALessonIsRefusedAndThePendingReleaseStays) {
  auto service = make_service(settings());
  ASSERT_TRUE(run_coro(ctx, service->check(true)).ok());
  session = "lesson-1";
  auto refused = run_coro(ctx, service->install());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Trwa lekcja - zaktualizuj po jej zakonczeniu");
  EXPECT_EQ(pending->version(), "0.1.19");
  // The refusal comes before the download, so no bandwidth is spent during the lesson.
  EXPECT_EQ(requests_for("/zelbra.tar.gz"), 0u);

  session.reset();
  EXPECT_TRUE(run_coro(ctx, service->install()).ok());
}

TEST_F(UpdateFlow, InstallWithNothingPendingIsRefused) {
  auto service = make_service(settings());
  auto refused = run_coro(ctx, service->install());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Brak przygotowanej aktualizacji");
}

TEST_F(UpdateFlow, FailedInstallsLeaveTheOldVersionAndDropThePendingRelease) {
  MinisignKeyPair stranger{tmp / "stranger"};
  // One way an install can fail. A null arrange keeps the release just published,
  // max_archive_bytes of 0 keeps the default cap, and error is only the beginning of the expected
  // message, since some messages end with key ids that differ between runs.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::size_t max_archive_bytes;
    std::string error;
  };
  // The genuine archive that several cases reuse, so that only the manifest, the signature or one
  // byte differs from a release that would install.
  const std::string good = testing::release_archive("0.1.19");
  const Case cases[] = {
      {"archive changed after signing",
       [&] {
         std::string tampered = good;
         // Flips one bit in the middle and keeps the length, so that the signature and not a size
         // check has to notice.
         tampered[tampered.size() / 2] ^= 0x20;
         set_route("/zelbra.tar.gz", testing::Reply{.body = tampered});
       },
       0, "Instalacja nieudana: signature verification failed: the file does not match its signature"},
      {"trusted comment changed",
       [&] {
         // The comment is altered after signing, with a replacement of the same 11 characters.
         // Neither text is a valid release comment, yet the expected error is about the signature:
         // the comment's authenticity is tested before its content is compared.
         auto signature = keys.sign(good, "timestamp:1 file:zelbra.tar.gz");
         signature.replace(signature.find("timestamp:1"), 11, "timestamp:2");
         set_route("/latest.json", testing::Reply{.body = manifest("0.1.19", signature)});
         set_route("/zelbra.tar.gz", testing::Reply{.body = good});
       },
       0, "Instalacja nieudana: signature verification failed: the trusted comment does not match its signature"},
      {"signed with another key", [&] { publish("0.1.19", &stranger); }, 0,
       "Instalacja nieudana: signature made with key "},
      {"download answered with an error", [&] { set_route("/zelbra.tar.gz", testing::Reply{.status = 404}); }, 0,
       "Instalacja nieudana: Download request failed with status: 404 Not Found"},
      {"archive over the size cap", nullptr, 64,
       "Instalacja nieudana: download failed: response body exceeds 64 bytes"},
      {"corrupt archive, validly signed",
       [&] {
         // The junk is signed correctly and with the right release comment, so it passes
         // verification and the failure has to come from unpacking.
         const std::string junk = "not an archive at all";
         set_route("/latest.json",
                   testing::Reply{.body = manifest("0.1.19", keys.sign(junk, "zelbra 0.1.19 test-platform"))});
         set_route("/zelbra.tar.gz", testing::Reply{.body = junk});
       },
       0, "Instalacja nieudana: corrupt update archive"},
      // The manifest is unsigned: an old signed build listed under a higher version, or
      // another platform's build, is refused by the signed comment.
      {"old build listed as 9.9.9",
       [&] {
         // The check sees 9.9.9 and offers it, as it goes by the manifest. Install then expects
         // the comment \"zelbra 9.9.9 test-platform\" but finds the signed 0.1.17, so the old
         // build cannot pass as a newer one.
         const auto old = testing::release_archive("0.1.17");
         set_route("/latest.json",
                   testing::Reply{.body = manifest("9.9.9", keys.sign(old, "zelbra 0.1.17 test-platform"))});
         set_route("/zelbra.tar.gz", testing::Reply{.body = old});
       },
       0,
       "Instalacja nieudana: the signature is for \"zelbra 0.1.17 test-platform\", not for \"zelbra 9.9.9 "
       "test-platform\""},
      {"another platform's build",
       [&] {
         // Version and key are both right here; only the platform in the signed comment differs,
         // and that is enough for a refusal.
         set_route("/latest.json",
                   testing::Reply{.body = manifest("0.1.19", keys.sign(good, "zelbra 0.1.19 linux-aarch64"))});
         set_route("/zelbra.tar.gz", testing::Reply{.body = good});
       },
       0,
       "Instalacja nieudana: the signature is for \"zelbra 0.1.19 linux-aarch64\", not for \"zelbra 0.1.19 "
       "test-platform\""},
      {"signed without the release comment", [&] {
         // Without a comment argument the fixture signs with a plain timestamp and file name. The
         // signature is valid but names no release, so it is refused as well.
         set_route("/latest.json", testing::Reply{.body = manifest("0.1.19", keys.sign(good))});
         set_route("/zelbra.tar.gz", testing::Reply{.body = good});
       },
       0, "Instalacja nieudana: the signature is for \"timestamp:1 file:zelbra.tar.gz\""},
      {"program of another version, validly signed",
       [&] {
         // The archive is labelled and signed as 0.1.19, but its program prints 0.1.17. The new
         // program is thus asked for its version before \"current\" is switched, as the link still
         // names 0.1.18 afterwards.
         const auto lying = testing::release_archive("0.1.19", testing::version_script("0.1.19", "zelbra-desktop 0.1.17"));
         set_route("/latest.json",
                   testing::Reply{.body = manifest("0.1.19", keys.sign(lying, "zelbra 0.1.19 test-platform"))});
         set_route("/zelbra.tar.gz", testing::Reply{.body = lying});
       },
       0,
       "Instalacja nieudana: the new program reports \"zelbra-desktop 0.1.17\" instead of \"zelbra-desktop "
       "0.1.19\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets both routes first, because a case may replace only one of them and would otherwise
    // inherit the other from the case before.
    publish("0.1.19");
    if (c.arrange) c.arrange();
    auto s = settings();
    // The cap goes into the settings when the updater is made, which is why each case builds its
    // own service.
    if (c.max_archive_bytes) s.max_archive_bytes = c.max_archive_bytes;
    auto service = make_service(s);
    // The check succeeds in every case: it reads only the manifest, and these faults show up no
    // sooner than the install.
    ASSERT_TRUE(run_coro(ctx, service->check(false)).ok());
    ASSERT_TRUE(pending->version());
    auto failed = run_coro(ctx, service->install());
    ASSERT_FALSE(failed.ok());
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected text.
    EXPECT_EQ(failed.error().rfind(c.error, 0), 0u) << failed.error();
    EXPECT_FALSE(pending->version()) << "a failed install takes the pending release";
    EXPECT_TRUE(restarter->started.empty());
    // Read both ways: the link still names the old directory, and the program behind it still
    // starts as the old version.
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.18");
    EXPECT_EQ(launcher_prints(), "0.1.18");
    EXPECT_TRUE(capture.contains("aktualizacja: instalacja nieudana"));
  }
}

// One service goes through all the replies, so a failed check must not keep the next one from
// running. For the <html> body only the prefix is compared, as the rest comes from the JSON
// parser.
TEST_F(UpdateFlow, CheckFailuresAreReportedWithTheirCause) {
  auto service = make_service(settings());
  struct Case {
    testing::Reply manifest;
    const char* error;
  };
  const Case cases[] = {
      {testing::Reply{.status = 500}, "sprawdzenie nieudane: manifest request failed with status: 500 Internal Server Error"},
      {testing::Reply{.body = "{\"version\":\"0.1.19\"}"}, "sprawdzenie nieudane: invalid update manifest: missing \"platforms\""},
      {testing::Reply{.body = "<html>"}, "sprawdzenie nieudane: invalid update manifest: "},
  };
  for (const auto& c : cases) {
    set_route("/latest.json", c.manifest);
    auto checked = run_coro(ctx, service->check(true));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().rfind(c.error, 0), 0u) << checked.error();
  }
  EXPECT_TRUE(capture.contains("aktualizacja: sprawdzenie nieudane"));
  EXPECT_FALSE(pending->version());
}

TEST_F(UpdateFlow, WithoutAUsableKeyTheUpdaterIsUnavailable) {
  struct Case {
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"", "updater niedostepny: no update public key configured"},
      {"bm90IGEga2V5", "updater niedostepny: invalid minisign public key: "},
  };
  for (const auto& c : cases) {
    auto s = settings();
    s.public_key = c.key;
    // Making the service succeeds even with this key; the creation error waits inside the hook
    // until check() or install() asks for the updater.
    auto service = make_service(s);
    auto checked = run_coro(ctx, service->check(true));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().rfind(c.error, 0), 0u) << checked.error();
    // No check can fill the slot without an updater, so a release is planted. Otherwise install
    // would stop at \"nothing pending\" and never reach the updater.
    pending->replace(update::Release{.version = "0.1.19"});
    auto install = run_coro(ctx, service->install());
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error().rfind("Instalacja nieudana: ", 0), 0u) << install.error();
  }
  EXPECT_TRUE(capture.contains("aktualizacja: updater niedostepny"));
  // The key is examined before anything is fetched, so even the manual checks sent no request.
  EXPECT_EQ(requests_for("/latest.json"), 0u);
}

// The floor is the highest version recorded on disk, not the running one: 0.1.19 is newer than the
// running 0.1.18 but below 0.1.20, so it is not offered.
TEST_F(UpdateFlow, NothingAtOrBelowTheHighestVersionEverInstalledIsOffered) {
  // 0.1.20 was installed once and the user went back to 0.1.18 by hand.
  testing::write_file(root / "highest-version", "0.1.20\n");
  auto service = make_service(settings());
  auto checked = run_coro(ctx, service->check(true));
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(json::serialize(to_json(**checked)), R"({"available":null,"current":"0.1.18"})");

  // Planted by hand because the check would not offer it. This shows that install makes the same
  // comparison itself and does not rely on the check having done so.
  pending->replace(update::Release{.version = "0.1.19", .url = server.origin() + "/zelbra.tar.gz"});
  auto refused = run_coro(ctx, service->install());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Instalacja nieudana: version 0.1.19 is not newer than 0.1.20");
  EXPECT_EQ(requests_for("/zelbra.tar.gz"), 0u);

  // 0.1.21 is above the recorded 0.1.20, so it is offered and installed, and the record on disk
  // then moves up to it.
  publish("0.1.21");
  ASSERT_TRUE(run_coro(ctx, service->check(true)).ok());
  ASSERT_TRUE(run_coro(ctx, service->install()).ok());
  EXPECT_EQ(launcher_prints(), "0.1.21");
  EXPECT_EQ(testing::read_file(root / "highest-version"), "0.1.21\n");
}

TEST_F(UpdateFlow, PlainHttpIsRefusedExceptOnLoopback) {
  const struct {
    const char* url;
    bool allowed;
  } addresses[] = {
      {"https://updates.example/latest.json", true}, {"http://127.0.0.1:8080/latest.json", true},
      {"http://127.3.4.5/latest.json", true},       {"http://[::1]:8080/latest.json", true},
      {"http://localhost:8080/latest.json", true},  {"http://updates.example/latest.json", false},
      {"http://10.0.0.1/latest.json", false},       {"http://localhost.example/latest.json", false},
      {"http://[::ffff:8.8.8.8]/latest.json", false},
  };
  for (const auto& a : addresses) {
    EXPECT_EQ(update::check_update_transport(a.url, "x").ok(), a.allowed) << a.url;
  }
  // The second argument names the address in the error message, so one function serves both the
  // manifest and the archive.
  EXPECT_EQ(update::check_update_transport("ftp://updates.example/x", "the update archive URL").error(),
            "the update archive URL is not an http(s) address");

  // The manifest's address: no updater at all.
  auto s = settings();
  // The query is there to be left out: the expected message shows just scheme, host and port, with
  // the default port 80 filled in, so a token in the address does not end up in logs or on screen.
  s.manifest_url = "http://updates.example/latest.json?token=secret";
  auto no_updater = make_service(s);
  auto unavailable = run_coro(ctx, no_updater->check(true));
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(),
            "updater niedostepny: the update manifest URL must use https (plain http only on a loopback host): "
            "http://updates.example:80");

  // The archive's address, at the check and again at the install.
  auto service = make_service(settings());
  // The signature covers only \"x\" and no archive is served, because the address has to be
  // refused before either would be used.
  boost::json::object entry{{"url", "http://updates.example/zelbra.tar.gz"},
                            {"signature", update::encode_base64(keys.sign("x", "zelbra 0.1.19 test-platform"))}};
  boost::json::object platforms;
  platforms[kPlatform] = entry;
  set_route("/latest.json", testing::Reply{.body = json::serialize(boost::json::object{
                                               {"version", "0.1.19"}, {"platforms", platforms}})});
  auto checked = run_coro(ctx, service->check(true));
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(),
            "sprawdzenie nieudane: the update archive URL must use https (plain http only on a loopback host): "
            "http://updates.example:80");
  // The refused check stored nothing, so the release is planted to show that install tests the
  // address again.
  pending->replace(update::Release{.version = "0.1.19", .url = "http://updates.example/zelbra.tar.gz"});
  auto refused = run_coro(ctx, service->install());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Instalacja nieudana: the update archive URL must use https (plain http only on a loopback host): "
            "http://updates.example:80");
}

TEST_F(UpdateFlow, ALessonThatStartedDuringTheDownloadPostponesTheRestart) {
  // This service exists only to fill the shared pending slot. The install below runs on another
  // service, whose lesson hook the test controls.
  ASSERT_TRUE(run_coro(ctx, make_service(settings())->check(true)).ok());
  auto made = update::SignedUpdater::create(
      ctx.get_executor(), settings(), [this]() -> Result<update::InstallLayout> { return update::InstallLayout(root); },
      restarter, pool);
  ASSERT_TRUE(made.ok()) << made.error();
  // No lesson when the install starts; one has begun by the time it is done.
  auto asked = std::make_shared<int>(0);
  auto service = std::make_shared<UpdateService>(
      "0.1.18", pending,
      UpdateHooks{
          .current_session = [asked]() -> asio::awaitable<std::optional<std::string>> {
            // The first call makes the counter 1 and reports no lesson; the second makes it 2 and
            // reports lesson-2. The captured pointer lives in the closure and not in the coroutine
            // frame, so the closure has to outlive the coroutine.
            co_return ++*asked == 1 ? std::nullopt : std::optional<std::string>("lesson-2");
          },
          .events = events.bus,
          .updater = [updater = std::shared_ptr<update::Updater>(*made)]() -> Result<std::shared_ptr<update::Updater>> {
            return updater;
          },
      });
  auto installed = run_coro(ctx, service->install());
  ASSERT_FALSE(installed.ok());
  // Install reports an error although the new version is in place: the message tells the user that
  // only the restart was held back.
  EXPECT_EQ(installed.error(), kInstalledDuringLesson);
  // Exactly two lookups: one before the download and one before the restart. A further lookup
  // anywhere in install would shift the answers and break this test's setup.
  EXPECT_EQ(*asked, 2);
  EXPECT_TRUE(restarter->started.empty());
  EXPECT_EQ(launcher_prints(), "0.1.19");  // in place for the next start
  EXPECT_TRUE(capture.contains("aktualizacja: zainstalowana, trwa lekcja - bez restartu"));
}

// Runs the io_context until `done` holds; the limit is only a guard against hanging.
template <class Pred>
bool run_until(asio::io_context& ctx, Pred done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // An io_context that ran out of work stays stopped, and run_for would return at once; restart()
  // clears that state left by an earlier run.
  ctx.restart();
  while (!done() && std::chrono::steady_clock::now() < limit) ctx.run_for(std::chrono::milliseconds(10));
  // Asks once more after the loop, so a timeout gives false and a condition met in the last slice
  // still counts.
  return done();
}

TEST_F(UpdateFlow, TheLoopChecksAtOnceAndThenEveryInterval) {
  auto made = update::SignedUpdater::create(
      ctx.get_executor(), settings(), [this]() -> Result<update::InstallLayout> { return update::InstallLayout(root); },
      restarter, pool);
  // A 5 ms interval replaces the default, so that several rounds fit into the test.
  auto service = service_with(std::move(made), std::chrono::milliseconds(5));
  asio::cancellation_signal stop;
  bool finished = false;
  // The loop has no end of its own here, so the signal's slot is bound to the completion handler;
  // emitting the signal later cancels the coroutine, and the handler records that it has ended.
  asio::co_spawn(ctx, service->run_loop(),
                 asio::bind_cancellation_slot(stop.slot(), [&finished](std::exception_ptr) { finished = true; }));
  // Three requests need the first check and at least two repeats, so a loop that checked only once
  // would time out.
  ASSERT_TRUE(run_until(ctx, [&] { return requests_for("/latest.json") >= 3; }));
  EXPECT_EQ(pending->version(), "0.1.19");

  // During a lesson the loop keeps going but does not check.
  session = "lesson-1";
  const auto before = server.requests().size();
  // Counts the matching lines, since contains() would tell only that one skip took place.
  auto skips = [&] {
    std::size_t n = 0;
    for (const auto& line : capture.lines()) n += line.find("aktualizacja: trwa lekcja - pomijam sprawdzenie") != std::string::npos;
    return n;
  };
  // Two skips prove that the loop went on after the first one instead of ending.
  ASSERT_TRUE(run_until(ctx, [&] { return skips() >= 2; }));
  // A check that had already passed the lesson test when the session was set may still send its
  // request, hence one more than before is accepted.
  EXPECT_LE(server.requests().size(), before + 1);  // at most the check already under way

  stop.emit(asio::cancellation_type::terminal);
  // Emitting only asks for the cancellation; the context has to run for the coroutine to finish.
  // The handler writes to a local by reference, so it must have run before the test ends.
  EXPECT_TRUE(run_until(ctx, [&] { return finished; }));
}

TEST_F(UpdateFlow, CommandsAnswerThePages) {
  auto service = make_service(settings());
  CommandRouter router(ctx.get_executor());
  router.allow_origin("zelbra-app://app");
  router.allow("main", {"check_for_update_now", "install_update", "get_pending_update"});
  register_update_commands(router, service);
  // Dispatches one command and drives the context until the callback has stored the answer. The
  // answer is copied out only then, so the callback's reference to the local is no longer needed.
  auto call = [&](const char* command) {
    std::optional<CommandResult> answer;
    router.dispatch(Invocation{"main", "zelbra-app://app", command, boost::json::object()},
                    [&](CommandResult result) { answer.emplace(std::move(result)); });
    run_until(ctx, [&] { return answer.has_value(); });
    return *answer;
  };
  auto none = call("install_update");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Brak przygotowanej aktualizacji");

  // No pending release is answered with JSON null and not with an error, so a page can ask at any
  // time.
  EXPECT_TRUE(call("get_pending_update")->is_null());
  auto checked = call("check_for_update_now");
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(json::serialize(*checked), R"({"available":"0.1.19","current":"0.1.18"})");
  // A page that starts listening after the check learns of the release this way.
  EXPECT_EQ(json::serialize(*call("get_pending_update")), R"("0.1.19")");

  auto installed = call("install_update");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(installed->is_null());
  // Install's success is also null, so the restarter's record is what shows that the command
  // really went through.
  EXPECT_EQ(restarter->started.size(), 1u);
  EXPECT_TRUE(call("get_pending_update")->is_null());
}

}  // namespace
}  // namespace zelbra
