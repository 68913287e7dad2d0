#include "platform/linux/base/secret_store_libsecret.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace zelbra::platform {
namespace {

// Items written by other tools with the same attributes still match: the item's
// name is the pair, as on the Keychain.
const SecretSchema kSchema = {
    "app.zelbra.desktop",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
template <class T>
using GObj = std::unique_ptr<T, ObjectUnref>;

// GError messages from libsecret name the D-Bus failure, never the secret.
std::string error_text(std::string_view what, GError* error) {
  std::unique_ptr<GError, ErrorFree> owned(error);
  if (!owned || !owned->message) return std::string(what);
  return fmt::format("{}: {}", what, owned->message);
}

Result<GObj<SecretService>> connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return fail(error_text("secret service unavailable", error));
  return GObj<SecretService>(service);
}

std::unique_ptr<GHashTable, HashUnref> attributes_of(const SecretItemRef& item) {
  std::unique_ptr<GHashTable, HashUnref> attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attrs.get(), g_strdup("service"), g_strndup(item.service.data(), item.service.size()));
  g_hash_table_insert(attrs.get(), g_strdup("account"), g_strndup(item.account.data(), item.account.size()));
  return attrs;
}

// libsecret answers "no item" when the keyring is locked, so a locked default
// collection, or a locked item of this name anywhere, is unlocked before any password
// call: the Secret Service shows its own prompt (the normal state after an automatic
// login). Only when the user dismisses it, or no prompt can be shown at all (no
// display: the prompter cannot start, which the service reports as dismissed), does
// the call fail, and then with "keyring is locked".
Result<void> ensure_unlocked(SecretService* service, const SecretItemRef& item, bool need_default) {
  GError* error = nullptr;
  GObj<SecretCollection> collection(
      secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error));
  if (error) return fail(error_text("cannot read the default keyring", error));
  if (!collection && need_default) return fail("secret service has no default keyring");

  auto attrs = attributes_of(item);
  GList* found = secret_service_search_sync(service, &kSchema, attrs.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error) return fail(error_text("secret service search failed", error));
  GList* locked = nullptr;
  if (collection && secret_collection_get_locked(collection.get())) locked = g_list_append(locked, collection.get());
  for (GList* it = found; it; it = it->next) {
    if (secret_item_get_locked(SECRET_ITEM(it->data))) locked = g_list_append(locked, it->data);
  }
  const guint wanted = g_list_length(locked);
  Result<void> outcome;
  if (wanted > 0) {
    GList* unlocked = nullptr;
    secret_service_unlock_sync(service, locked, nullptr, &unlocked, &error);
    const guint done = g_list_length(unlocked);
    g_list_free_full(unlocked, g_object_unref);
    if (error) {
      outcome = fail(error_text("cannot unlock the keyring", error));
    } else if (done < wanted) {
      outcome = fail("keyring is locked");
    }
  }
  g_list_free(locked);  // borrowed from `collection` and `found`
  g_list_free_full(found, g_object_unref);
  return outcome;
}

}  // namespace

std::string secret_item_label(const SecretItemRef& item) { return fmt::format("zelbra: {}", item.account); }

Result<void> LibsecretStore::set(const SecretItemRef& item, std::string_view secret) {
  if (auto ok = check_secret(secret); !ok) return ok;
  auto service = connect();
  if (!service) return fail(service.error());
  if (auto ok = ensure_unlocked(service->get(), item, true); !ok) return ok;
  const std::string text(secret);
  const std::string label = secret_item_label(item);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
                                 "service", item.service.c_str(), "account", item.account.c_str(), nullptr);
  if (!stored) return fail(error_text("secret service store failed", error));
  return {};
}

Result<std::optional<std::string>> LibsecretStore::get(const SecretItemRef& item) {
  auto service = connect();
  if (!service) return fail(service.error());
  if (auto ok = ensure_unlocked(service->get(), item, false); !ok) return fail(ok.error());
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", item.service.c_str(),
                                                "account", item.account.c_str(), nullptr);
  if (error) {
    if (password) secret_password_free(password);
    return fail(error_text("secret service lookup failed", error));
  }
  if (!password) return std::optional<std::string>();
  std::optional<std::string> result(std::in_place, password);
  secret_password_free(password);  // wipes the copy libsecret handed out
  return result;
}

Result<RemoveOutcome> LibsecretStore::remove(const SecretItemRef& item) {
  auto service = connect();
  if (!service) return fail(service.error());
  if (auto ok = ensure_unlocked(service->get(), item, false); !ok) return fail(ok.error());
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &error, "service", item.service.c_str(),
                                                      "account", item.account.c_str(), nullptr);
  if (error) return fail(error_text("secret service delete failed", error));
  return removed ? RemoveOutcome::Removed : RemoveOutcome::NotFound;
}

}  // namespace zelbra::platform
