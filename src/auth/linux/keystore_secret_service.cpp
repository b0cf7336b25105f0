// The device token in the Secret Service (GNOME Keyring, KWallet...) through
// libsecret: one item of the default collection, found by the attributes
// service = "Velmora" and username = "jeton-appareil". No plain-file fallback:
// without a Secret Service the token is simply not kept.
#include <libsecret/secret.h>

#include "auth/token_store.h"

namespace velmora::auth {

namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {"app.velmora.Launcher.JetonAppareil",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

std::string take_error(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Status open() override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return fail(take_error(error, "Secret Service indisponible"));
    g_object_unref(service);
    return {};
  }

  std::optional<std::string> read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service", store_service, "username",
                                                store_user, nullptr);
    if (error) {
      g_error_free(error);
      return std::nullopt;
    }
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  Status write(const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = std::string(store_service) + " (" + store_user + ")";
    gboolean stored =
        secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                   &error, "service", store_service, "username", store_user, nullptr);
    if (!stored) return fail(take_error(error, "écriture refusée"));
    return {};
  }

  Status erase() override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(token_schema(), nullptr, &error, "service", store_service, "username",
                                                  store_user, nullptr);
    if (error) return fail(take_error(error, "suppression refusée"));
    if (!removed) return fail("aucun jeton enregistré");
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace velmora::auth
