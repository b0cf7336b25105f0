#include "fakes/memory_store.h"

namespace velmora::auth {

Status MemoryStore::open() {
  std::lock_guard lock(mutex_);
  if (!available_) return fail("magasin indisponible");
  return {};
}

std::optional<DeviceToken> MemoryStore::read() {
  std::lock_guard lock(mutex_);
  return stored_;
}

Status MemoryStore::write(const DeviceToken& token) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (write_fails_) return fail("écriture refusée");
  stored_ = token;
  return {};
}

Status MemoryStore::erase() {
  std::lock_guard lock(mutex_);
  ++erases_;
  if (!stored_) return fail("aucun jeton enregistré");
  stored_.reset();
  return {};
}

std::optional<std::string> MemoryStore::secret() const {
  std::lock_guard lock(mutex_);
  if (!stored_) return std::nullopt;
  return stored_->value;
}

std::optional<DeviceToken> MemoryStore::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

void MemoryStore::set_secret(std::optional<std::string> secret) {
  std::lock_guard lock(mutex_);
  if (secret)
    stored_ = DeviceToken{std::move(*secret), {}};
  else
    stored_.reset();
}

void MemoryStore::set_stored(std::optional<DeviceToken> token) {
  std::lock_guard lock(mutex_);
  stored_ = std::move(token);
}

void MemoryStore::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void MemoryStore::set_write_fails(bool fails) {
  std::lock_guard lock(mutex_);
  write_fails_ = fails;
}

int MemoryStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int MemoryStore::erases() const {
  std::lock_guard lock(mutex_);
  return erases_;
}

}  // namespace velmora::auth
