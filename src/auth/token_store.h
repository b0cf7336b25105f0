// The device token kept across restarts in the system's credential store
// (service "Velmora", user "jeton-appareil", with the issuing hub's origin),
// and the machine name. The token
// never goes to a file or a log. Store calls block: callers reach them only
// through the *_task functions, which run them on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "state/core.h"
#include "util/async.h"
#include "util/result.h"

namespace velmora::auth {

inline constexpr const char* store_service = "Velmora";
inline constexpr const char* store_user = "jeton-appareil";
// The Windows credential manager's limit, kept everywhere so that a token
// accepted on one platform is accepted on all: 1,280 UTF-16 units.
inline constexpr std::size_t max_token_utf16_units = 1280;

// One credential of the platform's store: the token's text and the origin of
// the hub that issued it (empty for a token stored before origins were kept).
// Every method blocks.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Reaches the store; the error when it cannot be used at all.
  virtual Status open() = 0;
  // The stored credential; none when nothing is stored or on any failure.
  virtual std::optional<DeviceToken> read() = 0;
  // Replaces the stored credential.
  virtual Status write(const DeviceToken& token) = 0;
  // Removes it; an error (the store's own text) when nothing was stored.
  virtual Status erase() = 0;
};

// The Secret Service (libsecret) credential of this user.
std::unique_ptr<CredentialStore> secret_service_store();

// A token stored without its origin (by an older version) counts as issued by
// the built-in hub: it is never sent to an address the user chose later.
[[nodiscard]] std::string legacy_token_origin();

// Blocking operations (blocking pool only).
[[nodiscard]] Status save_token(CredentialStore& store, const DeviceToken& token);
[[nodiscard]] std::optional<DeviceToken> read_token(CredentialStore& store);
[[nodiscard]] Status delete_token(CredentialStore& store);

// The same, each as one task of the blocking pool awaited by the caller.
[[nodiscard]] Task<std::optional<DeviceToken>> read_stored_token(Executor blocking,
                                                                 std::shared_ptr<CredentialStore> store);
[[nodiscard]] Task<Status> save_token_task(Executor blocking, std::shared_ptr<CredentialStore> store,
                                           DeviceToken token);
[[nodiscard]] Task<Status> delete_stored_token(Executor blocking, std::shared_ptr<CredentialStore> store);

// The host name this PC introduces itself with; "PC" when unavailable.
std::string machine_name();

// UTF-16 length of valid UTF-8 text; none when it is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text);

}  // namespace velmora::auth
