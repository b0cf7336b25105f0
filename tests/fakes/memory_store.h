// An in-memory CredentialStore for tests, with switches for each failure.
#pragma once

#include <mutex>

#include "auth/token_store.h"

namespace velmora::auth {

class MemoryStore final : public CredentialStore {
 public:
  Status open() override;
  std::optional<DeviceToken> read() override;
  Status write(const DeviceToken& token) override;
  Status erase() override;

  // Test side (any thread).
  // The stored token's text, and the whole credential.
  std::optional<std::string> secret() const;
  std::optional<DeviceToken> stored() const;
  // A token as an older version stored it: no origin.
  void set_secret(std::optional<std::string> secret);
  void set_stored(std::optional<DeviceToken> token);
  void set_available(bool available);
  void set_write_fails(bool fails);
  int writes() const;
  int erases() const;

 private:
  mutable std::mutex mutex_;
  std::optional<DeviceToken> stored_;
  bool available_ = true;
  bool write_fails_ = false;
  int writes_ = 0;
  int erases_ = 0;
};

}  // namespace velmora::auth
