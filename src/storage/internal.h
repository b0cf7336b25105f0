// Pieces shared by the storage module's files; not part of its interface.
#pragma once

#ifndef VELMORA_INSIDE_STORAGE
#error "storage/internal.h is private to the storage module and its tests; include storage/storage.h"
#endif

#include "storage/storage.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace velmora::storage {

// A lock that a coroutine awaits instead of blocking its thread; waiters get
// it in their order of arrival. The guard releases it from any thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(Executor ex) : slot_(ex, 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      release();
      m_ = std::exchange(o.m_, nullptr);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() { slot_.try_receive([](boost::system::error_code) {}); }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// One operation at a time per blob file. Entries live only while someone
// holds or waits for them.
class BlobLocks {
 public:
  explicit BlobLocks(Executor ex) : ex_(std::move(ex)) {}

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
    explicit Entry(Executor ex) : mutex(std::move(ex)) {}
    AsyncMutex mutex;
    std::size_t users = 0;
  };
  void drop(const std::string& key);

  Executor ex_;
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
  explicit InventoryGate(Executor ex) : mutex(std::move(ex)) {}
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

// Runs `fn` on the blocking pool. g++ 12 may destroy a closure twice when it is
// a temporary of a co_await expression, so the closures handed over here
// capture only references and plain values (the awaiting frame outlives them).
template <class F>
auto on_blocking_pool(Core& core, F fn) -> Task<std::invoke_result_t<F>> {
  static_assert(std::is_trivially_destructible_v<F>, "capture references or plain values only");
  return run_blocking(core.blocking_executor, fn);
}

}  // namespace velmora::storage
