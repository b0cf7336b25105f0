// Status, inventory and the storage task.
#include "storage/internal.h"
#include "util/async.h"
#include "util/log.h"
#include "util/private_files.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

struct Room {
  std::uint64_t room = 0;  // offered to the hub
  std::uint64_t free = 0;  // raw free bytes of the volume
};

// One blocking trip: create the store folder (failures ignored), then measure the volume.
Task<Room> room_and_free(Storage& storage, const fs::path& store) {
  const auto quota = quota_bytes(storage);
  const auto used = storage.counters.used();
  const auto by_quota = quota > used ? quota - used : 0;
  std::uint64_t free = 0;
  try {
    free = co_await run_blocking(storage.links().blocking, [&storage, &store]() -> std::uint64_t {
      (void)create_private_dirs(store);
      return storage.free_space(store).value_or(0);
    });
  } catch (const std::exception&) {
    free = 0;  // a failed blocking task counts as no free space
  }
  const auto by_disk = free > disk_reserve ? free - disk_reserve : 0;
  co_return Room{std::min(by_quota, by_disk), free};
}

}  // namespace

Task<std::uint64_t> storage_room(Storage& storage, const fs::path& store) {
  co_return (co_await room_and_free(storage, store)).room;
}

Task<void> send_storage_status(Storage& storage) {
  const StorageLinks& links = storage.links();
  const auto store = store_dir(storage);
  Room room;
  if (store) room = co_await room_and_free(storage, *store);

  Json message = {{"t", "storage"},    {"enabled", store.has_value()},    {"quota", quota_bytes(storage)},
                  {"free", room.room}, {"used", storage.counters.used()}, {"count", storage.counters.count()}};
  links.remember_status(message);
  (void)links.send(message);

  StorageStatus shown;
  shown.actif = store.has_value();
  shown.dossier = store ? store->string() : std::string();
  shown.quota_octets = quota_bytes(storage);
  shown.utilise_octets = storage.counters.used();
  shown.fichiers = storage.counters.count();
  shown.libre_disque_octets = room.free;
  links.show(shown);
}

std::vector<Json> inventory_messages(const std::vector<BlobEntry>& blobs) {
  std::vector<Json> messages;
  if (blobs.empty()) {
    messages.push_back({{"t", "inventory"}, {"blobs", Json::array()}, {"last", true}});
    return messages;
  }
  messages.reserve((blobs.size() + inventory_chunk - 1) / inventory_chunk);
  for (std::size_t start = 0; start < blobs.size(); start += inventory_chunk) {
    const auto end = std::min(blobs.size(), start + inventory_chunk);
    Json pairs = Json::array();
    pairs.get_ref<Json::array_t&>().reserve(end - start);
    for (auto i = start; i < end; ++i) pairs.push_back(Json::array({blobs[i].name, blobs[i].size}));
    messages.push_back({{"t", "inventory"}, {"blobs", std::move(pairs)}, {"last", end == blobs.size()}});
  }
  return messages;
}

Task<void> send_inventory(Storage& storage) {
  const StorageLinks& links = storage.links();
  // Whole inventories one after another: the hub reads the chunks of one
  // stream up to "last", and the counters match the list that was sent.
  auto turn = co_await storage.inventory_gate().mutex.lock();

  std::optional<std::vector<BlobEntry>> blobs = std::vector<BlobEntry>{};
  if (const auto store = store_dir(storage)) {
    try {
      blobs = co_await run_blocking(links.blocking,
                                    [&storage, &store] { return scan_store(*store, &storage.part_files()); });
    } catch (const std::exception&) {
      if (is_cancellation(std::current_exception())) throw;  // not an unreadable folder
      blobs = std::nullopt;
    }
    if (!blobs) {
      // An empty inventory would tell the hub that every piece is gone.
      log::storage()->warn("dossier de sauvegarde illisible ({}) : inventaire non envoyé", store->string());
      co_await send_storage_status(storage);
      co_return;
    }
  }

  std::uint64_t used = 0;
  for (const auto& b : *blobs) used += b.size;
  storage.counters.replace(used, blobs->size());
  co_await send_storage_status(storage);
  for (const auto& message : inventory_messages(*blobs)) (void)links.send(message);
}

Task<void> storage_task(std::shared_ptr<Storage> storage) {
  using namespace boost::asio::experimental::awaitable_operators;
  const StorageLinks& links = storage->links();
  for (;;) {
    auto fired = co_await (links.wake->wait() || links.clock->sleep_for(status_period));
    try {
      if (fired.index() == 0) {
        co_await send_inventory(*storage);
      } else {
        co_await send_storage_status(*storage);
      }
    } catch (const std::exception& e) {
      if (is_cancellation(std::current_exception())) throw;
      log::storage()->error("tâche de sauvegarde : {}", e.what());
    }
  }
}

}  // namespace velmora::storage
