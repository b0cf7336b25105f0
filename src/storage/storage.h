// Backup storage: the folder this PC lends to the platform's backups, its
// status and inventory for the hub, and the hub's fetch/upload/prove/delete
// requests on the blobs it holds.
// Everything runs on the runtime as coroutines; file-system work goes to the
// blocking pool. One `Storage` per program (made at setup, shared with the
// request tasks, which outlive their caller); tests make fresh ones.
#pragma once

#include "settings/settings.h"
#include "state/snapshot.h"
#include "storage/transfer.h"
#include "util/async.h"
#include "util/async_semaphore.h"
#include "util/clock.h"
#include "util/free_space.h"
#include "util/json.h"
#include "util/result.h"
#include "util/wake_signal.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::storage {

inline constexpr std::string_view store_folder_name = "Velmora-sauvegarde";
inline constexpr std::uint64_t bytes_per_go = 1'000'000'000;
// Bytes of the store's volume never offered.
inline constexpr std::uint64_t disk_reserve = 5'000'000'000;
inline constexpr std::size_t inventory_chunk = 2000;
inline constexpr std::chrono::seconds status_period{300};
// Requests held at once, whether waiting for their blob or a turn, or running.
// Each keeps a task and the fields it reads; a hub that sends requests faster
// than they end gets refusals beyond ("trop de demandes de sauvegarde en
// cours", each kind's failure), not this program's memory.
inline constexpr std::size_t max_held_requests = 2048;
// The fields kept by the requests held, together: a hub message may carry
// 64 MiB. A request alone is always within it.
inline constexpr std::size_t max_held_request_bytes = 16u << 20;
// Fetches and uploads under way at once, each with its connection, file and
// buffers; the others wait for a turn holding none of them.
inline constexpr std::size_t max_transfers_at_once = 8;
// How long a delete waits for the operation in progress on its blob; past it,
// it goes ahead as two requests on one blob do when nothing orders them.
inline constexpr std::chrono::seconds delete_wait_limit{60};
inline constexpr std::string_view too_many_requests_text = "trop de demandes de sauvegarde en cours";

// Bytes and blobs held. Every change is one atomic step; subtractions stop at 0.
class StorageCounters {
 public:
  [[nodiscard]] std::uint64_t used() const { return used_.load(); }
  [[nodiscard]] std::uint64_t count() const { return count_.load(); }
  void replace(std::uint64_t used, std::uint64_t count);
  void add_used(std::uint64_t bytes);
  void sub_used(std::uint64_t bytes);
  void add_blob();
  void remove_blob();

 private:
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> count_{0};
};

struct BlobEntry {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const BlobEntry&) const = default;
};

// The hub address in force and the device token's header for it (none when
// this PC is not signed in to that hub).
struct HubCredentials {
  std::string hub_url;
  std::optional<std::string> authorization;
};

// What the store needs of the rest of the program, filled in app/wiring.cpp.
struct StorageLinks {
  Executor executor;  // the runtime: the hub's request tasks
  Executor blocking;  // the blocking pool: file-system work
  Clock* clock = &system_clock();
  // Raised when the hub needs a fresh inventory (a session began, the settings
  // changed); owned by whoever the other links keep alive.
  WakeSignal* wake = nullptr;
  // The storage settings in force.
  std::function<StorageSettings()> settings;
  // Turns storage off through the program's one settings writer; the
  // settings in force before the change.
  std::function<Task<Result<StorageSettings>>()> switch_off;
  std::function<HubCredentials()> hub;
  // A message for the hub; false when no session takes it.
  std::function<bool(Json)> send;
  // The last "storage" status sent, kept for the next session's start.
  std::function<void(const Json&)> remember_status;
  // The page's view of the store (the snapshot's "stockage", then "etat"):
  // every field but the error, then the error of the last failed request.
  std::function<void(const StorageStatus&)> show;
  std::function<void(const std::string&)> show_error;
};

struct StorageOptions {
  FreeSpaceQuery free_space;           // empty: volume_free_bytes
  std::shared_ptr<BlobTransfer> http;  // the hub's blob transfers
};

class BlobLocks;
class PartFiles;
class RoomClaims;
class HeldRequests;

class Storage {
 public:
  static std::shared_ptr<Storage> create(StorageLinks links, StorageOptions options = {});
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  [[nodiscard]] const StorageLinks& links() const { return links_; }
  StorageCounters counters;

  // Internal collaborators, shared by the module's files.
  [[nodiscard]] std::optional<std::uint64_t> free_space(const std::filesystem::path& p) const;
  BlobTransfer* http() const { return http_.get(); }
  BlobLocks& blob_locks() { return *blob_locks_; }
  PartFiles& part_files() { return *part_files_; }
  RoomClaims& room_claims() { return *room_claims_; }
  HeldRequests& held_requests() { return *held_requests_; }
  AsyncSemaphore& transfer_turns() { return *transfer_turns_; }
  class InventoryGate;
  InventoryGate& inventory_gate() { return *inventory_gate_; }

 private:
  Storage(StorageLinks links, StorageOptions options);
  StorageLinks links_;
  FreeSpaceQuery free_space_;
  std::shared_ptr<BlobTransfer> http_;
  std::unique_ptr<BlobLocks> blob_locks_;
  std::unique_ptr<PartFiles> part_files_;
  std::unique_ptr<RoomClaims> room_claims_;
  std::unique_ptr<HeldRequests> held_requests_;
  std::unique_ptr<AsyncSemaphore> transfer_turns_;
  std::unique_ptr<InventoryGate> inventory_gate_;
};

// ---- The store (no hub, no page) ----

// The store folder ("Velmora-sauvegarde" in the trimmed chosen folder) while
// storage is on and a folder is chosen. Reads the settings; touches no file.
[[nodiscard]] std::optional<std::filesystem::path> store_dir(const StorageSettings& settings);

// The blob's file inside `store` for an accepted name ("id/kind/file"), none
// for a refused one. Pure; any thread.
[[nodiscard]] std::optional<std::filesystem::path> blob_path(const std::filesystem::path& store, std::string_view name);

// quota_go × 10^9, saturating at 2^64 − 1.
[[nodiscard]] std::uint64_t quota_bytes(std::uint64_t quota_go);

// Bytes still offered: min(quota − used, free − reserve), each floored at 0,
// less what the fetches in progress were promised. Creates the store folder
// first (failures ignored) on the blocking pool.
[[nodiscard]] Task<std::uint64_t> storage_room(Storage& storage, const std::filesystem::path& store);

// Lists the blobs held, deleting left-over ".part" files that no fetch is
// writing. Blocking. Empty for a missing store; none when the store exists but
// cannot be listed (so that nobody mistakes it for an empty store).
[[nodiscard]] std::optional<std::vector<BlobEntry>> scan_store(const std::filesystem::path& store,
                                                               PartFiles* writing = nullptr);

// ---- Status and inventory ----

// "storage" to the hub, the snapshot's `stockage` (erreur untouched), "etat".
Task<void> send_storage_status(Storage& storage);

// Fresh scan, counters replaced by its totals, status, then "inventory"
// messages of at most 2000 pairs. Calls run one after another.
Task<void> send_inventory(Storage& storage);

// The "inventory" messages for `blobs` (one with an empty list when empty).
[[nodiscard]] std::vector<Json> inventory_messages(const std::vector<BlobEntry>& blobs);

// Forever: the status 300 s after the end of each turn; the status and the
// inventory at once when the links' wake is raised. Sends nothing at start.
Task<void> storage_task(std::shared_ptr<Storage> storage);

// ---- The hub's requests ----

// Starts the request of a hub message whose "t" is "fetch", "upload", "prove"
// or "delete" as a task of its own and returns at once; beyond
// max_held_requests (or max_held_request_bytes) it is refused at once, through
// the failure path, and holds nothing.
void spawn_storage_request(const std::shared_ptr<Storage>& storage, Json message);

// After each hub session: ends the fetches, uploads and proofs it brought,
// which answer only the hub that asked (a fetch ended so leaves its ".part" to
// the next scan, and gives its room back); they send nothing more. Deletes
// run to their end. Returns how many were ended.
std::size_t end_session_requests(Storage& storage);

// The request's body: replies, counters, status and the failure path. Its
// cancellation passes through, with no reply and no error shown.
Task<void> storage_request_task(std::shared_ptr<Storage> storage, std::string kind, std::string blob, Json message);

// ---- Releasing the folder ----

// Turns storage off (saved), removes the store folder without following any
// symbolic link out of it, zeroes the counters and sends the inventory.
[[nodiscard]] Task<Status> liberer_sauvegarde(Storage& storage);

}  // namespace velmora::storage
