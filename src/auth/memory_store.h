// An in-memory CredentialStore for tests, with switches for each failure.
#pragma once

#include <mutex>

#include "auth/token_store.h"

namespace velmora::auth {

class MemoryStore final : public CredentialStore {
 public:
  Status open() override;
  std::optional<std::string> read() override;
  Status write(const std::string& secret) override;
  Status erase() override;

  // Test side (any thread).
  std::optional<std::string> secret() const;
  void set_secret(std::optional<std::string> secret);
  void set_available(bool available);
  void set_write_fails(bool fails);
  int writes() const;
  int erases() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> secret_;
  bool available_ = true;
  bool write_fails_ = false;
  int writes_ = 0;
  int erases_ = 0;
};

}  // namespace velmora::auth
