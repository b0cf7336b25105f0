// Pieces shared by the storage module's files; not part of its interface.
#pragma once

#include "storage/storage.h"

#include "util/async_mutex.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace velmora::storage {

// One operation at a time per blob file. Entries live only while someone
// holds or waits for them.
class BlobLocks {
 public:
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), guard_(std::move(o.guard_)) {}
    Held& operator=(Held&&) = delete;
    ~Held() { release(); }
    // Lets the next waiter in; idempotent.
    void release();

   private:
    friend class BlobLocks;
    BlobLocks* owner_ = nullptr;
    std::string key_;
    AsyncMutex::Guard guard_;
  };

  Task<Held> lock(std::string key);
  [[nodiscard]] std::size_t entries() const;

 private:
  struct Entry {
    AsyncMutex mutex;
    std::size_t users = 0;
  };
  void drop(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// The ".part" files that fetches are writing, so that a scan leaves them alone.
// Both sides call from the blocking pool: the scan holds the lock across the
// one removal it decides on, so a fetch never loses a file it has just made.
class PartFiles {
 public:
  // Before the fetch creates the file.
  void add(const std::string& path);
  // Once the fetch no longer writes it (renamed, removed or abandoned).
  void remove(const std::string& path);
  // Removes a left-over file unless a fetch is writing it; failures ignored.
  void remove_stale(const std::string& path);

 private:
  std::mutex mutex_;
  std::multiset<std::string> writing_;
};

class Storage::InventoryGate {
 public:
  AsyncMutex mutex;
};

// SHA-256 through OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal digits; the digest cannot be fed afterwards.
  std::string hex_digest();

 private:
  EVP_MD_CTX* ctx_;
};

// "<system's text> : <path>" for the errno of a failed call.
std::string errno_text(int error, const std::filesystem::path& path);

// Hexadecimal text to bytes; none for an odd length or any other character.
std::optional<std::string> decode_hex(std::string_view text);

// Whether a hub-given "url" is a path on the hub: one leading "/", no "//"
// or "/\" start, no backslash, no control character or space.
bool is_hub_path(std::string_view url);

inline constexpr std::size_t io_buffer_size = 1 << 20;

}  // namespace velmora::storage
