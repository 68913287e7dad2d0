// The libsecret adapter against a real gnome-keyring. Run through with-keyring.sh,
// which gives the tests a private session bus and a throwaway keyring.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <libsecret/secret.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "auth/identity_store.hpp"
#include "platform/linux/base/secret_store_libsecret.hpp"

namespace zelbra {
namespace {

using platform::RemoveOutcome;
using platform::SecretItemRef;

constexpr const char* kService = "app.zelbra.desktop";

// Only inside the wrapper's session: run directly, these tests would write to the
// developer's own keyring.
bool in_test_session() {
  const char* flag = std::getenv("ZELBRA_KEYRING_TEST_SESSION");
  return flag && std::string(flag) == "1";
}

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_session()) GTEST_SKIP() << "run through tests/keyring/with-keyring.sh";
  }
  // The item as the test names it, after the adapter's own check.
  SecretItemRef item(const std::string& account) {
    auto opened = store.open(kService, account);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return opened.ok() ? *opened : SecretItemRef{kService, account};
  }
  platform::LibsecretStore store;
};

// Everything the Secret Service holds for our service, read without the adapter.
struct RawItem {
  std::string label;
  std::map<std::string, std::string> attributes;
  bool in_default = false;
};
std::vector<RawItem> raw_items(const std::string& account) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  EXPECT_EQ(error, nullptr);
  if (!service) return {};
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GList* found = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  EXPECT_EQ(error, nullptr);
  SecretCollection* def = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
  std::vector<RawItem> items;
  for (GList* it = found; it; it = it->next) {
    auto* secret_item = SECRET_ITEM(it->data);
    RawItem raw;
    gchar* label = secret_item_get_label(secret_item);
    raw.label = label;
    g_free(label);
    GHashTable* item_attrs = secret_item_get_attributes(secret_item);
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, item_attrs);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      raw.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(item_attrs);
    raw.in_default = def && g_str_has_prefix(g_dbus_proxy_get_object_path(G_DBUS_PROXY(secret_item)),
                                             g_dbus_proxy_get_object_path(G_DBUS_PROXY(def)));
    items.push_back(std::move(raw));
  }
  g_list_free_full(found, g_object_unref);
  if (def) g_object_unref(def);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  return items;
}

TEST_F(SecretServiceStore, SetGetRemoveRoundTrip) {
  const auto device = item("device_id");
  ASSERT_TRUE(store.set(device, "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11").ok());
  auto got = store.get(device);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "0b7e7a0c-1d51-4a4e-9a53-1f0f4a2b9c11");

  // A second set replaces the secret instead of adding a second item.
  ASSERT_TRUE(store.set(device, "second").ok());
  EXPECT_EQ(*store.get(device), "second");
  EXPECT_EQ(raw_items("device_id").size(), 1u);

  auto removed = store.remove(device);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, RemoveOutcome::Removed);
  EXPECT_EQ(*store.get(device), std::nullopt);
  // Removing again is success, reported as "nothing there".
  removed = store.remove(device);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, RemoveOutcome::NotFound);
}

TEST_F(SecretServiceStore, MissingItemIsNoneAndAccountsAreKeptApart) {
  EXPECT_EQ(*store.get(item("refresh_token:nobody")), std::nullopt);

  const auto ola = item("refresh_token:ola");
  const auto jan = item("refresh_token:jan");
  ASSERT_TRUE(store.set(ola, "token-of-ola").ok());
  ASSERT_TRUE(store.set(jan, "token-of-jan").ok());
  EXPECT_EQ(*store.get(ola), "token-of-ola");
  EXPECT_EQ(*store.get(jan), "token-of-jan");
  // A prefix of an account is a different account.
  EXPECT_EQ(*store.get(item("refresh_token:ol")), std::nullopt);

  ASSERT_TRUE(store.remove(ola).ok());
  EXPECT_EQ(*store.get(ola), std::nullopt);
  EXPECT_EQ(*store.get(jan), "token-of-jan");
  ASSERT_TRUE(store.remove(jan).ok());
}

TEST_F(SecretServiceStore, ItemsCarryTheServiceAndAccountAttributesAndALabel) {
  const auto ola = item("refresh_token:ola");
  ASSERT_TRUE(store.set(ola, "token-of-ola").ok());
  auto items = raw_items("refresh_token:ola");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "zelbra: refresh_token:ola");
  EXPECT_TRUE(items[0].in_default);
  EXPECT_EQ(items[0].attributes["service"], "app.zelbra.desktop");
  EXPECT_EQ(items[0].attributes["account"], "refresh_token:ola");
  EXPECT_EQ(items[0].attributes["xdg:schema"], "app.zelbra.desktop");
  ASSERT_TRUE(store.remove(ola).ok());
}

TEST_F(SecretServiceStore, SecretsTravelUnchanged) {
  const std::string secrets[] = {
      "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJvbGEifQ.c2lnbmF0dXJl",  // a token as the server sends it
      "  spaces kept  \n",                                    // never trimmed here
      "zażółć gęślą jaźń",                                    // UTF-8
      std::string(8192, 'x'),                                 // long
  };
  const auto it = item("refresh_token:ola");
  for (const auto& secret : secrets) {
    ASSERT_TRUE(store.set(it, secret).ok());
    auto got = store.get(it);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, secret);
  }
  ASSERT_TRUE(store.remove(it).ok());
}

TEST_F(SecretServiceStore, BadNamesAndSecretsAreRefusedWithoutTheSecretInTheError) {
  struct Case {
    const char* name;
    std::string account;
  };
  const Case names[] = {{"empty account", ""}, {"not UTF-8", "refresh_token:\xff"}, {"NUL", std::string("a\0b", 3)}};
  for (const auto& c : names) EXPECT_FALSE(store.open(kService, c.account).ok()) << c.name;

  const std::string bad_secret = std::string("top-secret\0tail", 15);
  auto stored = store.set(item("device_id"), bad_secret);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().find("top-secret"), std::string::npos);
}

TEST_F(SecretServiceStore, IdentityStoreKeepsTwoUsersTokensApart) {
  const auto dir = std::filesystem::temp_directory_path() / ("zelbra-keyring-" + std::to_string(::getpid()));
  auth::IdentityStore identity(std::make_shared<platform::LibsecretStore>(), auth::fixed_config_dir(dir));
  ASSERT_TRUE(identity.save_refresh_token("ola", "rt-ola").ok());
  ASSERT_TRUE(identity.save_refresh_token("jan", "rt-jan").ok());
  ASSERT_TRUE(identity.delete_refresh_token("jan").ok());
  EXPECT_EQ(*identity.load_refresh_token("ola"), "rt-ola");
  EXPECT_EQ(*identity.load_refresh_token("jan"), std::nullopt);
  EXPECT_TRUE(identity.delete_refresh_token("jan").ok());
  ASSERT_TRUE(identity.delete_refresh_token("ola").ok());
  std::filesystem::remove_all(dir);
}

// Locks the default keyring, as the desktop leaves it after an automatic login.
void lock_default_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* def = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(def, nullptr);
  GList* objects = g_list_append(nullptr, def);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_TRUE(secret_collection_get_locked(def));
  g_object_unref(def);
  g_object_unref(service);
}

// Without a display the Secret Service cannot show its unlock prompt (its prompter
// does not start), which it reports as a dismissed prompt: the keyring stays locked.
// Locking cannot be undone without a prompt, so this runs in a keyring of its own (the
// wrapper is started once for this suite alone, with no display).
TEST(LockedKeyring, IsAnErrorNeverNoItem) {
  if (!in_test_session()) GTEST_SKIP() << "run through tests/keyring/with-keyring.sh";
  platform::LibsecretStore store;
  const SecretItemRef device{kService, "device_id"};
  ASSERT_TRUE(store.set(device, "stored-before-lock").ok());
  ASSERT_NO_FATAL_FAILURE(lock_default_keyring());

  auto got = store.get(device);
  ASSERT_FALSE(got.ok()) << "a locked keyring must not read as a missing item";
  EXPECT_EQ(got.error(), "keyring is locked");
  auto missing = store.get(SecretItemRef{kService, "refresh_token:nobody"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "keyring is locked");
  auto stored = store.set(device, "new-secret");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "keyring is locked");
  auto removed = store.remove(device);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "keyring is locked");

  // Through the identity store the same condition is a load failure, not "unpaired".
  const auto dir = std::filesystem::temp_directory_path() / ("zelbra-locked-" + std::to_string(::getpid()));
  auth::IdentityStore identity(std::make_shared<platform::LibsecretStore>(), auth::fixed_config_dir(dir));
  auto loaded = identity.load_device_id();
  EXPECT_FALSE(loaded.ok());
  auto token = identity.load_refresh_token("ola");
  EXPECT_FALSE(token.ok());
  std::filesystem::remove_all(dir);
}

// Answers the Secret Service's unlock prompt on the test's virtual display as a user
// would: types the keyring's password and presses Enter, or presses Escape. A prompt
// already answered can linger on screen for a moment, so windows answered before are
// skipped, and a window that vanishes while it is being answered is simply looked for
// again: the store's call waits until some prompt is answered.
class PromptAnswer {
 public:
  explicit PromptAnswer(bool unlock)
      : thread_([this, unlock] {
          const std::string keys = unlock ? "xdotool type --delay 5 \"$ZELBRA_KEYRING_TEST_PASSWORD\" && xdotool key Return"
                                          : "xdotool key Escape";
          const std::string script =
              "for i in $(seq 1 600); do "
              "for w in $(xdotool search --onlyvisible --class gcr-prompter 2>/dev/null); do "
              "case \" " + answered_windows() + " \" in *\" $w \"*) continue;; esac; "
              "if xdotool windowfocus --sync \"$w\" 2>/dev/null && " + keys + "; then echo \"$w\"; exit 0; fi; "
              "done; sleep 0.1; done; exit 1";
          FILE* out = ::popen(script.c_str(), "r");
          if (!out) return;
          char line[64] = {};
          const bool read = std::fgets(line, sizeof line, out) != nullptr;
          answered_ = ::pclose(out) == 0 && read;
          if (answered_) remember_window(std::string(line, std::strcspn(line, "\n")));
        }) {}
  ~PromptAnswer() {
    if (thread_.joinable()) thread_.join();
  }
  bool answered() {
    if (thread_.joinable()) thread_.join();
    return answered_;
  }

 private:
  static std::string& answered_list() {
    static std::string list;
    return list;
  }
  static std::string answered_windows() { return answered_list(); }
  static void remember_window(const std::string& id) { answered_list() += " " + id; }

  bool answered_ = false;
  std::thread thread_;
};

// Reading and writing ask the Secret Service to unlock; only a dismissed prompt leaves
// "keyring is locked". Runs under a virtual display, in a keyring of its own.
TEST(PromptedKeyring, ReadingAndWritingUnlockThroughTheServicesPrompt) {
  if (!in_test_session() || !std::getenv("DISPLAY") || !std::getenv("ZELBRA_KEYRING_TEST_PASSWORD")) {
    GTEST_SKIP() << "run through xvfb-run tests/keyring/with-keyring.sh";
  }
  platform::LibsecretStore store;
  const SecretItemRef device{kService, "device_id"};
  ASSERT_TRUE(store.set(device, "stored-before-lock").ok());
  ASSERT_NO_FATAL_FAILURE(lock_default_keyring());

  {
    PromptAnswer dismiss(false);
    auto got = store.get(device);
    EXPECT_TRUE(dismiss.answered()) << "no unlock prompt appeared";
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "keyring is locked");
  }
  {
    PromptAnswer unlock(true);
    auto got = store.get(device);
    EXPECT_TRUE(unlock.answered()) << "no unlock prompt appeared";
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, std::optional<std::string>("stored-before-lock"));
  }

  ASSERT_NO_FATAL_FAILURE(lock_default_keyring());
  {
    PromptAnswer unlock(true);
    auto stored = store.set(device, "stored-after-unlock");
    EXPECT_TRUE(unlock.answered()) << "no unlock prompt appeared";
    ASSERT_TRUE(stored.ok()) << stored.error();
  }
  EXPECT_EQ(store.get(device).value(), std::optional<std::string>("stored-after-unlock"));
  EXPECT_TRUE(store.remove(device).ok());
}

}  // namespace
}  // namespace zelbra
