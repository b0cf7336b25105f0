// Status, inventory and the storage task.
#include "storage/internal.h"
#include "util/log.h"
#include "util/private_files.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

struct Room {
  std::uint64_t room = 0;  // offered to the hub
  std::uint64_t free = 0;  // raw free bytes of the volume
};

// One blocking trip: create the store folder (failures ignored), then measure the volume.
Task<Room> room_and_free(Storage& storage, const fs::path& store) {
  const auto quota = quota_bytes(storage.core());
  const auto used = storage.counters.used();
  const auto by_quota = quota > used ? quota - used : 0;
  std::uint64_t free = 0;
  try {
    free = co_await run_blocking(storage.core().blocking_executor, [&storage, &store]() -> std::uint64_t {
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
  Core& core = storage.core();
  const auto store = store_dir(core);
  Room room;
  if (store) room = co_await room_and_free(storage, *store);

  Json message = {{"t", "storage"},    {"enabled", store.has_value()},    {"quota", quota_bytes(core)},
                  {"free", room.room}, {"used", storage.counters.used()}, {"count", storage.counters.count()}};
  core.last_storage_status.set(message);
  send_to_hub(core, message);

  const auto dossier = store ? store->string() : std::string();
  const auto quota = quota_bytes(core);
  update_snapshot(core, [&](Snapshot& s) {
    s.stockage.actif = store.has_value();
    s.stockage.dossier = dossier;
    s.stockage.quota_octets = quota;
    s.stockage.utilise_octets = storage.counters.used();
    s.stockage.fichiers = storage.counters.count();
    s.stockage.libre_disque_octets = room.free;
  });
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
  Core& core = storage.core();
  // Whole inventories one after another: the hub reads the chunks of one
  // stream up to "last", and the counters match the list that was sent.
  auto turn = co_await storage.inventory_gate().mutex.lock();

  std::optional<std::vector<BlobEntry>> blobs = std::vector<BlobEntry>{};
  if (const auto store = store_dir(core)) {
    try {
      blobs = co_await run_blocking(core.blocking_executor,
                                    [&storage, &store] { return scan_store(*store, &storage.part_files()); });
    } catch (const std::exception&) {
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
  for (const auto& message : inventory_messages(*blobs)) send_to_hub(core, message);
}

Task<void> storage_task(std::shared_ptr<Storage> storage) {
  using namespace boost::asio::experimental::awaitable_operators;
  Core& core = storage->core();
  for (;;) {
    auto fired = co_await (core.storage_wake.wait() || core.clock.sleep_for(status_period));
    try {
      if (fired.index() == 0) {
        co_await send_inventory(*storage);
      } else {
        co_await send_storage_status(*storage);
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      log::storage()->error("tâche de sauvegarde : {}", e.what());
    } catch (const std::exception& e) {
      log::storage()->error("tâche de sauvegarde : {}", e.what());
    }
  }
}

}  // namespace velmora::storage
