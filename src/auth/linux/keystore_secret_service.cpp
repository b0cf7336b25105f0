// The device token in the Secret Service (GNOME Keyring, KWallet...) through
// libsecret: one item of the default collection, found by the attributes
// service = "Velmora" and username = "jeton-appareil", with the issuing hub's
// origin in the attribute "origine" (absent on items of older versions). No
// plain-file fallback: without a Secret Service the token is simply not kept.
#include <libsecret/secret.h>

#include "auth/token_store.h"

#include <string>
#include <vector>

namespace velmora::auth {

namespace {

// Attribute naming the issuing hub's origin; items written before it existed lack it, and searches
// that leave it out still match them.
constexpr const char* origin_attribute = "origine";

// One schema shared by every call, built once as a function-local static so the returned pointer
// stays valid for the program's life; with SECRET_SCHEMA_NONE, libsecret also matches the schema
// name on lookups. The null entry ends the attribute list.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {"app.velmora.Launcher.JetonAppareil",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {origin_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Frees the GError and returns its message, or `fallback` when there is no error or it carries no
// message, so callers never free it themselves.
std::string take_error(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  // Only checks that a Secret Service answers; the service reference is released at once, since
  // later calls go through the password functions.
  Status open() override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return fail(take_error(error, "Secret Service indisponible"));
    g_object_unref(service);
    return {};
  }

  std::optional<DeviceToken> read() override {
    GError* error = nullptr;
    // Asks for every matching item, unlocked and with its secret loaded, not just the first.
    GList* items = secret_password_search_sync(
        token_schema(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error, "service", store_service, "username", store_user, nullptr);
    // On a search error the list is still released before reporting no token.
    if (error) {
      g_error_free(error);
      g_list_free_full(items, g_object_unref);
      return std::nullopt;
    }
    // An item with its origin wins over one left by an older version.
    std::optional<DeviceToken> found;
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<SecretRetrievable*>(l->data);
      GHashTable* attributes = secret_retrievable_get_attributes(item);
      const auto* origin =
          attributes ? static_cast<const char*>(g_hash_table_lookup(attributes, origin_attribute)) : nullptr;
      DeviceToken token{{}, origin ? origin : ""};
      if (attributes) g_hash_table_unref(attributes);
      // The first item is taken; a later one replaces it only when it has an origin and the one
      // held has none. Example: items [no origin, origin A, origin B] end with A's token.
      if (found && (token.origin.empty() || !found->origin.empty())) continue;
      GError* secret_error = nullptr;
      SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &secret_error);
      // A failed retrieval only skips this item; a later one may still succeed.
      if (secret_error) g_error_free(secret_error);
      if (!value) continue;
      gsize length = 0;
      const gchar* text = secret_value_get(value, &length);
      // Copies exactly `length` bytes, so the token is not cut at an embedded null.
      token.value.assign(text ? text : "", text ? length : 0);
      secret_value_unref(value);
      found = std::move(token);
    }
    g_list_free_full(items, g_object_unref);
    return found;
  }

  Status write(const DeviceToken& token) override {
    GError* error = nullptr;
    const std::string label = std::string(store_service) + " (" + store_user + ")";
    // An item with the same three attributes is updated rather than duplicated.
    gboolean stored = secret_password_store_sync(
        token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.value.c_str(), nullptr, &error, "service",
        store_service, "username", store_user, origin_attribute, token.origin.c_str(), nullptr);
    if (!stored) return fail(take_error(error, "écriture refusée"));
    // One token at a time: items of other hubs go once the new one is kept.
    GList* items = secret_password_search_sync(token_schema(), SECRET_SEARCH_ALL, nullptr, nullptr, "service",
                                               store_service, "username", store_user, nullptr);
    std::vector<std::string> others;
    for (GList* l = items; l; l = l->next) {
      GHashTable* attributes = secret_retrievable_get_attributes(static_cast<SecretRetrievable*>(l->data));
      const auto* origin =
          attributes ? static_cast<const char*>(g_hash_table_lookup(attributes, origin_attribute)) : nullptr;
      // Items without an origin are not collected, so a token left by an older version survives
      // this cleanup.
      if (origin && token.origin != origin) others.emplace_back(origin);
      if (attributes) g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    // Removal is by origin, and a failed removal is ignored: the new token is already stored.
    for (const auto& origin : others)
      (void)secret_password_clear_sync(token_schema(), nullptr, nullptr, "service", store_service, "username",
                                       store_user, origin_attribute, origin.c_str(), nullptr);
    return {};
  }

  Status erase() override {
    GError* error = nullptr;
    // Matches on service and username alone, so items of any origin, or of none, qualify.
    gboolean removed = secret_password_clear_sync(token_schema(), nullptr, &error, "service", store_service, "username",
                                                  store_user, nullptr);
    // A service error reports its own text; no error and nothing removed means nothing was stored.
    if (error) return fail(take_error(error, "suppression refusée"));
    if (!removed) return fail("aucun jeton enregistré");
    return {};
  }
};

}  // namespace

// Each call gives a fresh store holding no state of its own.
std::unique_ptr<CredentialStore> secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace velmora::auth
