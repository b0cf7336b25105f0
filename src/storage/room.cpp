// The room the store offers, net of what fetches in progress were promised.
#include "storage/internal.h"
#include "util/private_files.h"

#include <algorithm>
#include <limits>

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t floored_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void RoomClaims::Claim::release() {
  if (!claims_) return;
  std::exchange(claims_, nullptr)->totals_.write([this](Totals& t) {
    t.promised -= promised_;
    t.unwritten -= promised_ - written_;
  });
}

// Reads the volume outside the lock (it may be slow), then decides under it.
// A write that ends between the two readings may or may not be in the free
// space read: it is counted as not, so the room errs on the small side.
template <class F>
auto RoomClaims::with_limits(const Storage& storage, const fs::path& store, F&& decide) {
  const auto quota = quota_bytes(storage);
  const auto written_before = totals_.read([](const Totals& t) { return t.written; });
  const auto free = storage.free_space(store).value_or(0);
  return totals_.write([&](Totals& t) {
    const auto kept = saturating_sum(saturating_sum(disk_reserve, t.unwritten), t.written - written_before);
    Limits limits;
    limits.free = free;
    limits.disk_short = free < kept;
    limits.by_disk = floored_difference(free, kept);
    limits.by_quota = floored_difference(quota, saturating_sum(storage.counters.used(), t.promised));
    return decide(t, limits);
  });
}

Room RoomClaims::measure(const Storage& storage, const fs::path& store) {
  return with_limits(storage, store, [](Totals&, const Limits& limits) {
    return Room{std::min(limits.by_quota, limits.by_disk), limits.free};
  });
}

bool RoomClaims::cover(const Storage& storage, const fs::path& store, Claim& claim, std::uint64_t total) {
  return with_limits(storage, store, [&](Totals& t, const Limits& limits) {
    const auto more = floored_difference(total, claim.promised_);
    if (more == 0 ? limits.disk_short : more > std::min(limits.by_quota, limits.by_disk)) return false;
    claim.promised_ += more;
    t.promised += more;
    t.unwritten += more;
    return true;
  });
}

void RoomClaims::wrote(Claim& claim, std::uint64_t bytes) {
  totals_.write([&](Totals& t) {
    claim.written_ += bytes;
    t.unwritten -= bytes;
    t.written += bytes;
  });
}

Task<Room> measure_room(Storage& storage, const fs::path& store) {
  try {
    co_return co_await run_blocking(storage.links().blocking, [&storage, &store] {
      (void)create_private_dirs(store);
      return storage.room_claims().measure(storage, store);
    });
  } catch (const std::exception&) {
    co_return Room{};  // a failed blocking task counts as no free space
  }
}

Task<std::uint64_t> storage_room(Storage& storage, const fs::path& store) {
  co_return (co_await measure_room(storage, store)).room;
}

}  // namespace velmora::storage
