/*
 * Keeps one optional secret behind a single mutex, so the store methods and the test-side switches
 * and counters may be called from any thread; open fails only after set_available(false).
 */
#include "auth/memory_store.h"

namespace velmora::auth {

Status MemoryStore::open() {
  std::lock_guard lock(mutex_);
  if (!available_) return fail("magasin indisponible");
  return {};
}

std::optional<std::string> MemoryStore::read() {
  std::lock_guard lock(mutex_);
  return secret_;
}

Status MemoryStore::write(const std::string& secret) {
  std::lock_guard lock(mutex_);
  // Counted before the failure switch, so refused writes count too.
  ++writes_;
  if (write_fails_) return fail("écriture refusée");
  secret_ = secret;
  return {};
}

Status MemoryStore::erase() {
  std::lock_guard lock(mutex_);
  // Counted even when nothing is stored and the call fails.
  ++erases_;
  if (!secret_) return fail("aucun jeton enregistré");
  secret_.reset();
  return {};
}

std::optional<std::string> MemoryStore::secret() const {
  std::lock_guard lock(mutex_);
  return secret_;
}

// Bypasses the counters and switches, to seed or clear the stored secret.
void MemoryStore::set_secret(std::optional<std::string> secret) {
  std::lock_guard lock(mutex_);
  secret_ = std::move(secret);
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
