// Pieces shared by the storage module's files; not part of its interface.
#pragma once

#ifndef VELMORA_INSIDE_STORAGE
#error "storage/internal.h is private to the storage module and its tests; include storage/storage.h"
#endif

#include "storage/storage.h"

#include "state/guarded.h"
#include "util/async_mutex.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace velmora::storage {

// store_dir() and quota_bytes() of the settings in force.
[[nodiscard]] std::optional<std::filesystem::path> store_dir(const Storage& storage);
[[nodiscard]] std::uint64_t quota_bytes(const Storage& storage);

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

// What the quota and the store's volume still offer, once every fetch in
// progress has the room it was promised.
struct Room {
  std::uint64_t room = 0;  // offered to the hub: the smaller of the two limits
  std::uint64_t free = 0;  // the volume's free bytes as read, nothing taken off
};

// The room promised to fetches in progress, so that fetches at once stay
// within the quota and the disk reserve together rather than each alone. A
// fetch claims its announced size when admitted and more as its body goes
// beyond it; the quota counts every claim whole, the volume the claimed bytes
// not yet written (the written ones are gone from its free space already).
// Claims change on the blocking pool, which reads the volume; they are given
// back from any thread.
class RoomClaims {
 public:
  // One fetch's share, given back when the fetch ends, however it ends.
  class Claim {
   public:
    explicit Claim(RoomClaims& claims) : claims_(&claims) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }
    // Idempotent.
    void release();

   private:
    friend class RoomClaims;
    RoomClaims* claims_;
    std::uint64_t promised_ = 0;  // bytes this fetch may write
    std::uint64_t written_ = 0;   // of which on disk
  };

  // Blocking: the room left after every claim.
  [[nodiscard]] Room measure(const Storage& storage, const std::filesystem::path& store);
  // Blocking: whether the fetch may hold `total` bytes of the store's volume:
  // what goes beyond its claim must fit in the room, and the volume must keep
  // its reserve once every claim is written. Widens the claim when it may.
  [[nodiscard]] bool cover(const Storage& storage, const std::filesystem::path& store, Claim& claim,
                           std::uint64_t total);
  // `bytes` of the claim are on disk.
  void wrote(Claim& claim, std::uint64_t bytes);

 private:
  struct Totals {
    std::uint64_t promised = 0;   // to every fetch in progress
    std::uint64_t unwritten = 0;  // of which not on disk yet
    std::uint64_t written = 0;    // by every fetch so far; never falls
  };
  struct Limits {
    std::uint64_t by_quota = 0, by_disk = 0, free = 0;
    bool disk_short = false;  // the volume cannot meet every claim and keep its reserve
  };
  template <class F>
  auto with_limits(const Storage& storage, const std::filesystem::path& store, F&& decide);

  Guarded<Totals> totals_;
};

// The room on the blocking pool, after creating the store folder (failures
// ignored); a failure of the blocking task counts as no free space.
[[nodiscard]] Task<Room> measure_room(Storage& storage, const std::filesystem::path& store);

// The hub's requests held at once (spawn_storage_request), by a number of
// their own, with the bytes of the fields each keeps. A request's task removes
// its own entry when it ends, however it ends; until then it counts, also
// once the end of its session has aborted it. Any thread; the lock is never
// held while a task starts or is aborted.
class HeldRequests {
 public:
  // A number for a request keeping `bytes`, or none beyond either bound (a
  // request alone always passes the bytes' bound).
  [[nodiscard]] std::optional<std::uint64_t> admit(std::size_t bytes, bool ends_with_session);
  // The task's handle, once started: aborted at once when the session ended meanwhile.
  void started(std::uint64_t id, AbortHandle handle);
  void ended(std::uint64_t id);
  // Aborts the requests that end with their session; how many.
  std::size_t end_session();

  // Refusals since the last admission: 1 for the first of a run.
  std::uint64_t refused();
  // Refusals since the last admission, reset by the admission that reads them.
  std::uint64_t take_refused();

  [[nodiscard]] std::size_t count() const;
  [[nodiscard]] std::size_t bytes() const;

 private:
  struct Entry {
    std::size_t bytes = 0;
    bool ends_with_session = false;
    bool ending = false;  // its session ended before its handle was here
    AbortHandle handle;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t refused_ = 0;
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

// "<system's text> (os error <errno>)", the form of the settings file's errors.
std::string os_error_text(int error);

// An open descriptor; closed by the owner on the blocking pool, or here as a last resort.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  // Closes and reports close's own errno (0 on success).
  int close();
  void reset() { close(); }

 private:
  int fd_ = -1;
};

// The three parts of an accepted blob name "id/kind/file"; none for a refused one.
struct BlobName {
  std::string id, kind, file;
};
std::optional<BlobName> parse_blob_name(std::string_view name);

// The blob's folder "id/kind" of `store`, opened without following a symbolic
// link below the store (the chosen folder itself may be reached through one).
// With `create`, missing folders are made with mode 0700, the store included.
// Blocking; the error is errno_text of the folder that failed, and errno is
// left at that failure's value.
Result<Fd> open_blob_folder(const std::filesystem::path& store, const BlobName& name, bool create);

// Opens the blob `file` of `folder` for reading: never through a link, and
// only a regular file (a FIFO does not block the open). Blocking.
Result<Fd> open_blob_file(int folder, const std::string& file, const std::filesystem::path& shown);

// Hexadecimal text to bytes; none for an odd length or any other character.
std::optional<std::string> decode_hex(std::string_view text);

// Whether a hub-given "url" is a path on the hub: one leading "/", no "//"
// or "/\" start, no backslash, no control character or space.
bool is_hub_path(std::string_view url);

inline constexpr std::size_t io_buffer_size = 1 << 20;

}  // namespace velmora::storage
