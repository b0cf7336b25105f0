// Status, inventory and the storage task.
#include "storage/internal.h"
#include "util/async.h"
#include "util/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace velmora::storage {

Task<void> send_storage_status(Storage& storage) {
  const StorageLinks& links = storage.links();
  const auto store = store_dir(storage);
  Room room;
  if (store) room = co_await measure_room(storage, *store);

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
