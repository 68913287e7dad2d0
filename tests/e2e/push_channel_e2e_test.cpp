// The signed-in application against the real pieces: Keycloak sign-in through a real
// browser, the Secret Service, and the development back end. The computer pairs, the
// push channel connects, a live session pushed through the back end's control API
// reaches the session cache, and sign-out closes the channel. Commands go through the
// command router exactly as a page sends them; only the windows are replaced by a
// recorder. Needs KEYCLOAK_URL and runs inside with-keyring.sh.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/application.hpp"
#include "net/http_client.hpp"
#include "platform/linux/base/secret_store_libsecret.hpp"
#include "support/browser_login.hpp"
#include "support/dev_backend.hpp"
#include "support/run_coro.hpp"
#include "support/event_log.hpp"
#include "support/fake_platform.hpp"
#include "support/recording_shell.hpp"
#include "support/test_env.hpp"
#include "util/strict_json.hpp"

namespace zelbra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::env_or;

class BrowserOpener final : public platform::Opener {
 public:
  explicit BrowserOpener(testing::Browser& browser) : browser_(browser) {}
  Result<void> open(std::string_view target) override { return browser_.open(std::string(target)); }

 private:
  testing::Browser& browser_;
};

class PushChannelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testing::e2e_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    keycloak = env_or("KEYCLOAK_URL", "");
    artifacts = env_or("ZELBRA_ARTIFACTS", fs::temp_directory_path().string());
    home = fs::temp_directory_path() / ("zelbra-push-e2e-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    backend = std::make_unique<testing::DevBackend>(ZELBRA_SOURCE_DIR, keycloak);
  }
  void TearDown() override {
    backend.reset();
    fs::remove_all(home);
  }

  // Main-window commands as the main page calls them.
  CommandResult call(Application& app, std::string command, boost::json::object args = {}) {
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    app.router().dispatch(Invocation{"main", "zelbra-app://app", std::move(command), std::move(args)},
                          [&answer](CommandResult result) { answer.set_value(std::move(result)); });
    if (future.wait_for(180s) != std::future_status::ready) return fail("no answer");
    return future.get();
  }

  // The back end's control API, as a teacher's tool would use it.
  boost::json::value control(std::string method, std::string path, std::string body = {}) {
    auto client = net::HttpClient::create(io.get_executor(), {.timeout = 30s});
    net::HttpRequest request{std::move(method), backend->url() + path,
                             {{"X-Zelbra-Dev-Secret", backend->control_secret()}, {"Content-Type", "application/json"}},
                             std::move(body)};
    auto response = testing::run_coro(io, (*client)->send(std::move(request)));
    if (!response || !response->is_success()) {
      ADD_FAILURE() << path << ": " << (response ? response->body : response.error());
      return nullptr;
    }
    return boost::json::parse(response->body);
  }

  std::string keycloak, artifacts;
  fs::path home;
  std::unique_ptr<testing::DevBackend> backend;
  boost::asio::io_context io;
};

TEST_F(PushChannelE2E, PairsConnectsAndCachesPushedSessions) {
  const std::map<std::string, std::string> variables = {
      {"VITE_KEYCLOAK_URL", keycloak},
      {"VITE_BACKEND_URL", backend->url()},
  };
  testing::Browser browser("ola", "ola-haslo", fs::path(artifacts) / "push-channel-sign-in.png");
  testing::RecordingShell shell;
  testing::FakePlatform platform;
  platform.app_paths = {.log_dir = home / "logs", .config_dir = home / "config", .instance_dir = home / "run"};
  platform.opener_object = std::make_shared<BrowserOpener>(browser);
  platform.secret_store_object = std::make_shared<platform::LibsecretStore>();
  platform.name = "Pracownia 3";
  auto created = Application::create(
      AppSettings{
          .env = [variables](std::string_view name) -> std::optional<std::string> {
            auto it = variables.find(std::string(name));
            return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
          },
          .page_origins = {"zelbra-app://app"},
      },
      platform, shell);
  ASSERT_TRUE(created) << created.error();
  Application& app = **created;
  testing::EventLog events(std::shared_ptr<EventBus>(&app.events(), [](EventBus*) {}));
  app.start();

  auto user = call(app, "start_pkce_login");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->at("preferredUsername"), "ola");
  ASSERT_TRUE(events.wait_for("coordinator:connected", 60s)) << "the push channel did not connect";

  // Paired as this computer, with the id the app reports and stored.
  auto info = call(app, "get_device_info");
  ASSERT_TRUE(info);
  const std::string device_id(info->at("deviceId").as_string());
  auto devices = control("GET", "/control/devices");
  EXPECT_NE(json::serialize(devices).find(device_id), std::string::npos) << json::serialize(devices);
  EXPECT_NE(json::serialize(devices).find("Pracownia 3"), std::string::npos);

  // A lesson room opened by the teacher reaches the app over the push channel.
  auto opened = control("POST", "/control/sessions",
                        R"({"username":"ola","lessonName":"Równania liniowe","roomName":"lekcja-e2e",)"
                        R"("livekitUrl":"wss://livekit.invalid","livekitToken":"room-token-e2e","livekitExp":4102444800,)"
                        R"("participantIdentity":"student-ola"})");
  const std::string session_id(opened.at("sessionId").as_string());
  auto pushed = events.wait_for("coordinator:session_active", 60s);
  ASSERT_TRUE(pushed);
  EXPECT_NE(pushed->find(session_id), std::string::npos);
  EXPECT_NE(pushed->find("Równania liniowe"), std::string::npos);
  // The announcement joins the lesson's room at once.
  auto joining = events.wait_for("desktop:join_session_requested", 60s);
  ASSERT_TRUE(joining);
  EXPECT_NE(joining->find(session_id), std::string::npos);
  // Room events carry the room token; the main window never receives them.
  for (const auto& delivery : shell.delivered()) {
    EXPECT_EQ(delivery.payload.find("room-token-e2e"), std::string::npos) << delivery.window << " " << delivery.event;
  }

  // Sign-out stops the channel: the back end sees the device's socket close.
  ASSERT_TRUE(call(app, "logout"));
  bool closed = false;
  for (int i = 0; i < 300 && !closed; ++i) {
    auto listed = control("GET", "/control/devices");
    closed = json::serialize(listed).find("\"openSockets\":0") != std::string::npos;
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed) << "the push channel stayed open after sign-out";
  app.shutdown();
}

}  // namespace
}  // namespace zelbra
