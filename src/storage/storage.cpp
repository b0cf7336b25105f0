#include "storage/internal.h"

namespace velmora::storage {

std::shared_ptr<Storage> Storage::create(StorageLinks links, StorageOptions options) {
  return std::shared_ptr<Storage>(new Storage(std::move(links), std::move(options)));
}

Storage::Storage(StorageLinks links, StorageOptions options)
    : links_(std::move(links)),
      free_space_(options.free_space ? std::move(options.free_space) : FreeSpaceQuery(volume_free_bytes)),
      http_(std::move(options.http)),
      blob_locks_(std::make_unique<BlobLocks>()),
      part_files_(std::make_unique<PartFiles>()),
      room_claims_(std::make_unique<RoomClaims>()),
      held_requests_(std::make_unique<HeldRequests>()),
      transfer_turns_(std::make_unique<AsyncSemaphore>(max_transfers_at_once)),
      inventory_gate_(std::make_unique<InventoryGate>()) {}

Storage::~Storage() = default;

std::optional<std::uint64_t> Storage::free_space(const std::filesystem::path& p) const { return free_space_(p); }

}  // namespace velmora::storage
