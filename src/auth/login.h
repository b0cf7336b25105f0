// Device-code login and logout. `device_login` runs as its own task (started
// by the command "connexion"): it asks the hub for a code, shows the hub's
// login page in the window "connexion", polls until the user confirms, then
// stores the token and raises hub_reconnect. Its outcome shows only in the
// snapshot and the windows. Window calls go to the main thread through the
// desktop; store calls to the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/token_store.h"
#include "state/core.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"
#include "util/url.h"

namespace velmora::auth {

inline constexpr std::string_view login_window_label = "connexion";
inline constexpr std::string_view main_window_label = "main";

// What login and logout share across tasks: the credential store and the
// turn of the latest login, so that a newer login supersedes an older one.
class Auth {
 public:
  explicit Auth(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  const std::shared_ptr<CredentialStore>& store() const { return store_; }
  std::uint64_t begin_login() { return ++login_turn_; }
  [[nodiscard]] bool is_current(std::uint64_t turn) const { return login_turn_.load() == turn; }

 private:
  std::shared_ptr<CredentialStore> store_;
  std::atomic<std::uint64_t> login_turn_{0};
};

// ---- Rules on the hub's answers (pure) ----

// "intervalle": absent or not a non-negative integer gives 2; then 1..10.
std::chrono::seconds login_interval(const Json& answer);
// "expire_dans": absent or not a non-negative integer gives 600.
std::chrono::seconds login_validity(const Json& answer);
// The login page: it must parse as a URL, begin with the hub address followed
// by "/", "?", "#" or nothing, and carry no user info.
Result<Url> check_login_url(std::string_view hub_url, const Json& url_value);
// A token that may go into an Authorization header: no control character.
bool token_is_header_safe(std::string_view token);
// A token of this deployment: it begins with the configured prefix ("vlm_").
bool has_token_prefix(std::string_view token);

// ---- Tasks ----

Task<void> device_login(std::shared_ptr<Core> core, std::shared_ptr<Auth> auth);
// Deletes the stored token (a failure is logged, never shown), forgets the
// token and the user's fields, publishes, raises hub_reconnect. Never fails.
Task<void> logout(std::shared_ptr<Core> core, std::shared_ptr<Auth> auth);

}  // namespace velmora::auth
