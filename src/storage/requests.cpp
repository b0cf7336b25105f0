// The hub's storage requests: fetch, upload, prove, delete.
#include "storage/internal.h"
#include "util/log.h"
#include "util/private_files.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace velmora::storage {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// "size" as an unsigned 64-bit integer; 0 for anything else (negative, fraction, exponent, text).
std::uint64_t announced_size(const Json& message) {
  if (!message.is_object()) return 0;
  auto it = message.find("size");
  if (it == message.end()) return 0;
  return json_u64(*it).value_or(0);
}

constexpr const char* out_of_room = "plus assez de place";

std::string text_field(const Json& message, std::string_view key) { return json_string(message, key).value_or(""); }

Status write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  if (int err = velmora::write_all(fd, std::string_view(data, size))) return fail(errno_text(err, path));
  return {};
}

// Reads up to `size` bytes, retrying interrupted reads; 0 at the end.
Result<std::size_t> read_some(int fd, char* data, std::size_t size, const std::string& path) {
  for (;;) {
    auto n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno_text(errno, path));
  }
}

// The hub address followed by a hub-given path, or the refusal.
Result<std::string> transfer_address(const std::string& hub, const Json& message) {
  auto url = text_field(message, "url");
  // The address carries the device token: it must stay on the hub.
  if (!is_hub_path(url)) return fail("adresse de transfert refusée");
  return hub + url;
}

// Writes a fetched body to a new "<file>.<random>.part" beside the blob, then
// renames it over the blob. Everything goes through the blob folder's
// descriptor, opened without following links; the temporary file is created
// exclusively (0600) under a fresh name, so nothing planted is written through.
class PartWrite {
 public:
  PartWrite(Storage& storage, fs::path store, BlobName name, RoomClaims::Claim& claim)
      : storage_(storage), store_(std::move(store)), name_(std::move(name)), claim_(claim) {}
  PartWrite(const PartWrite&) = delete;
  PartWrite& operator=(const PartWrite&) = delete;
  ~PartWrite() {
    if (registered_) storage_.part_files().remove(part_);  // only when a task ended abnormally
  }

  // Creates the blob's folders and the empty temporary file.
  Task<Status> open() {
    co_return co_await run_blocking(storage_.links().blocking, [this]() -> Status {
      auto folder = open_blob_folder(store_, name_, true);
      if (!folder) return fail(folder.error());
      folder_ = std::move(*folder);
      const auto shown_folder = store_ / name_.id / name_.kind;
      for (int attempt = 0; attempt < 16; ++attempt) {
        temp_ = name_.file + "." + random_name_part() + ".part";
        part_ = (shown_folder / temp_).string();
        // Registered before it exists, so that a scan never takes it for a left-over.
        storage_.part_files().add(part_);
        registered_ = true;
        int fd = open_new_private_file(folder_.get(), temp_.c_str());
        if (fd >= 0) {
          fd_ = Fd(fd);
          created_ = true;
          return {};
        }
        const int e = errno;
        unregister();
        if (e != EEXIST) return fail(errno_text(e, part_));
      }
      return fail(errno_text(EEXIST, part_));
    });
  }

  // Hashes and writes one batch of the body, when the room takes it: the body
  // may go beyond its announced size as far as the room goes, and no write
  // takes the volume under its reserve.
  Task<Status> write(const char* data, std::size_t size) {
    co_return co_await run_blocking(storage_.links().blocking, [this, data, size]() -> Status {
      RoomClaims& claims = storage_.room_claims();
      if (!claims.cover(storage_, store_, claim_, written_ + size)) return fail(out_of_room);
      digest_.update(data, size);
      auto written = write_all(fd_.get(), data, size, part_);
      if (!written) return written;
      claims.wrote(claim_, size);
      start_writeback(size);
      return written;
    });
  }

  // Flushes to disk and closes.
  Task<Status> sync() {
    co_return co_await run_blocking(storage_.links().blocking, [this]() -> Status {
      if (::fsync(fd_.get()) != 0) {
        int e = errno;
        fd_.close();
        return fail(errno_text(e, part_));
      }
      if (int e = fd_.close(); e != 0) return fail(errno_text(e, part_));
      return {};
    });
  }

  std::string hex_digest() { return digest_.hex_digest(); }

  struct Placed {
    std::optional<std::uint64_t> replaced_size;
  };

  // Puts the file in the blob's place in one step.
  Task<Result<Placed>> place(const fs::path& blob) {
    co_return co_await run_blocking(storage_.links().blocking, [this, &blob]() -> Result<Placed> {
      Placed placed;
      struct stat st {};
      if (::fstatat(folder_.get(), name_.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        placed.replaced_size = static_cast<std::uint64_t>(st.st_size);
      int rc = ::renameat(folder_.get(), temp_.c_str(), folder_.get(), name_.file.c_str());
      int e = errno;
      if (rc != 0) {
        ::unlinkat(folder_.get(), temp_.c_str(), 0);
        unregister();
        return fail(errno_text(e, blob));
      }
      unregister();
      return placed;
    });
  }

  // Gives up: closes and removes the temporary file.
  Task<void> abandon() {
    (void)co_await run_blocking(storage_.links().blocking, [this]() -> Status {
      fd_.close();
      if (created_) ::unlinkat(folder_.get(), temp_.c_str(), 0);
      unregister();
      return {};
    });
  }

 private:
  void unregister() {
    if (registered_) storage_.part_files().remove(part_);
    registered_ = false;
  }

  // Starts writing to disk what the last few MiB put in the page cache, so
  // that the final fsync has little left: the transfer and the disk then
  // overlap instead of taking turns. Only a hint; fsync reports the errors.
  void start_writeback(std::size_t size) {
    written_ += size;
    if (written_ - queued_ < writeback_step) return;
#ifdef __linux__
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(queued_), static_cast<off_t>(written_ - queued_),
                            SYNC_FILE_RANGE_WRITE);
#endif
    queued_ = written_;
  }
  static constexpr std::uint64_t writeback_step = 8u << 20;

  Storage& storage_;
  fs::path store_;
  BlobName name_;
  RoomClaims::Claim& claim_;
  Fd folder_;
  std::string temp_;  // the name inside the folder
  std::string part_;  // the whole path, as PartFiles and error texts know it
  Fd fd_;
  Sha256 digest_;
  std::uint64_t written_ = 0;  // bytes of the body written so far
  std::uint64_t queued_ = 0;   // of which handed to the disk's writeback
  bool registered_ = false;
  bool created_ = false;
};

// Fills `buffer` from the body as far as it goes; fewer bytes only at its end.
Task<Result<std::size_t>> fill(BodyReader& body, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = co_await body.read(buffer.subspan(filled));
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  co_return filled;
}

// The room test of a fetch: its announced size must fit in the room, and is
// then claimed. One without a size (0) passes and claims room as its body
// arrives. The store folder is made either way.
Task<bool> admit(Storage& storage, const fs::path& store, RoomClaims::Claim& claim, std::uint64_t size) {
  try {
    co_return co_await run_blocking(storage.links().blocking, [&storage, &store, &claim, size] {
      (void)create_private_dirs(store);
      return size == 0 || storage.room_claims().cover(storage, store, claim, size);
    });
  } catch (const std::exception&) {
    if (is_cancellation(std::current_exception())) throw;
    co_return size == 0;  // a failed blocking task counts as no free space
  }
}

Task<Status> fetch_blob(Storage& storage, const std::string& blob, const Json& message) {
  const StorageLinks& links = storage.links();
  const auto store = store_dir(storage);
  if (!store) co_return fail("sauvegarde désactivée sur ce PC");
  const auto name = parse_blob_name(blob);
  if (!name) co_return fail("nom de fichier refusé");
  const auto path = *store / name->id / name->kind / name->file;
  auto held = co_await storage.blob_locks().lock(path.string());

  // The room this fetch holds until it ends, however it ends.
  RoomClaims::Claim claim(storage.room_claims());
  const auto size = announced_size(message);
  if (!co_await admit(storage, *store, claim, size)) co_return fail(out_of_room);
  const auto expected = text_field(message, "sha256");
  const auto hub = links.hub();
  auto address = transfer_address(hub.hub_url, message);
  if (!address) co_return fail(address.error());
  const auto& authorization = hub.authorization;
  if (!authorization) co_return fail("non connecté");
  if (!storage.http()) co_return fail("client HTTP indisponible");

  // Its turn among the transfers; until then it holds no connection, file or buffer.
  auto turn = co_await storage.transfer_turns().acquire();
  auto response = co_await storage.http()->get(*address, *authorization);
  if (!response) co_return fail(response.error());
  if (response->status < 200 || response->status > 299) co_return fail(http_status_text(response->status));

  PartWrite part(storage, *store, *name, claim);
  if (auto opened = co_await part.open(); !opened) {
    co_await part.abandon();
    co_return fail(opened.error());
  }
  // Each batch is hashed and written while the next one arrives; a batch
  // that the room does not take ends the transfer before it reaches the disk.
  std::array<std::vector<char>, 2> buffers{std::vector<char>(io_buffer_size), std::vector<char>(io_buffer_size)};
  std::size_t current = 0;
  auto first = co_await fill(*response->body, buffers[current]);
  if (!first) {
    co_await part.abandon();
    co_return fail(first.error());
  }
  std::uint64_t received = 0;
  for (std::size_t pending = *first; pending > 0;) {
    auto writing = part.write(buffers[current].data(), pending);
    auto reading = fill(*response->body, buffers[1 - current]);
    auto [written, next] = co_await (std::move(writing) && std::move(reading));
    if (!written) {
      co_await part.abandon();
      co_return fail(written.error());
    }
    received += pending;
    if (!next) {
      co_await part.abandon();
      co_return fail(next.error());
    }
    pending = *next;
    current = 1 - current;
  }
  response->body.reset();
  if (auto synced = co_await part.sync(); !synced) {
    co_await part.abandon();
    co_return fail(synced.error());
  }
  if (!expected.empty() && expected != part.hex_digest()) {
    co_await part.abandon();
    co_return fail("empreinte incorrecte");
  }
  auto placed = co_await part.place(path);
  if (!placed) co_return fail(placed.error());
  if (placed->replaced_size) {
    storage.counters.sub_used(*placed->replaced_size);
  } else {
    storage.counters.add_blob();
  }
  storage.counters.add_used(received);
  // Given back only once the counters hold the blob, so that its bytes are
  // never offered to another fetch meanwhile.
  claim.release();
  held.release();

  (void)links.send(Json{{"t", "stored"}, {"blob", blob}, {"ok", true}});
  co_await send_storage_status(storage);
  co_return Status{};
}

Task<Status> upload_blob(Storage& storage, const std::string& blob, const Json& message) {
  const StorageLinks& links = storage.links();
  const auto store = store_dir(storage);
  if (!store) co_return fail("sauvegarde désactivée");
  const auto name = parse_blob_name(blob);
  if (!name) co_return fail("nom refusé");
  const auto path = *store / name->id / name->kind / name->file;
  auto held = co_await storage.blob_locks().lock(path.string());

  const auto file = path.string();
  // Its turn among the transfers, before its file is opened.
  auto turn = co_await storage.transfer_turns().acquire();
  Fd fd;
  auto opened = co_await run_blocking(links.blocking, [&fd, &store, &name, &path]() -> Result<std::uint64_t> {
    // A link (to a file outside the store, say) or anything but a regular file is no blob.
    auto folder = open_blob_folder(*store, *name, false);
    if (!folder) return fail("fichier absent");
    auto f = open_blob_file(folder->get(), name->file, path);
    if (!f) return fail("fichier absent");
    fd = std::move(*f);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno, path));
    return static_cast<std::uint64_t>(st.st_size);
  });
  if (!opened) co_return fail(opened.error());
  const auto length = *opened;

  const auto hub = links.hub();
  auto address = transfer_address(hub.hub_url, message);
  if (!address) co_return fail(address.error());
  const auto& authorization = hub.authorization;
  if (!authorization) co_return fail("non connecté");
  if (!storage.http()) co_return fail("client HTTP indisponible");

  const BodySource source = [&links, &fd, &file](std::span<char> buffer) -> Task<Result<std::size_t>> {
    const auto want = std::min(buffer.size(), io_buffer_size);
    char* data = buffer.data();
    co_return co_await run_blocking(links.blocking,
                                    [&fd, &file, data, want] { return read_some(fd.get(), data, want, file); });
  };
  auto status = co_await storage.http()->post(*address, *authorization, length, source);
  (void)co_await run_blocking(links.blocking, [&fd]() -> Status {
    fd.close();
    return {};
  });
  if (!status) co_return fail(status.error());
  if (*status < 200 || *status > 299) co_return fail(http_status_text(*status));
  co_return Status{};
}

Task<Status> prove_blob(Storage& storage, const std::string& blob, const Json& message) {
  const StorageLinks& links = storage.links();
  const auto store = store_dir(storage);
  if (!store) co_return fail("sauvegarde désactivée");
  const auto path = blob_path(*store, blob);
  if (!path) co_return fail("nom refusé");
  const auto nonce = text_field(message, "nonce");
  // A nonce that is not hexadecimal text proves the file alone.
  const auto challenge = decode_hex(nonce).value_or("");
  auto held = co_await storage.blob_locks().lock(path->string());

  const auto file = path->string();
  const auto name = parse_blob_name(blob);
  auto hash = co_await run_blocking(links.blocking, [&challenge, &file, &store, &name, &path]() -> Result<std::string> {
    Sha256 digest;
    digest.update(challenge.data(), challenge.size());
    auto folder = open_blob_folder(*store, *name, false);
    if (!folder) return fail(errno_text(errno, *path));  // the blob's own path, as for its open
    auto opened = open_blob_file(folder->get(), name->file, *path);
    if (!opened) return fail(opened.error());
    Fd fd = std::move(*opened);
    std::vector<char> buffer(io_buffer_size);
    for (;;) {
      auto n = read_some(fd.get(), buffer.data(), buffer.size(), file);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      digest.update(buffer.data(), *n);
    }
    return digest.hex_digest();
  });
  if (!hash) co_return fail(hash.error());
  held.release();
  (void)links.send(Json{{"t", "proof"}, {"blob", blob}, {"nonce", nonce}, {"hash", *hash}});
  co_return Status{};
}

Task<Status> delete_blob(Storage& storage, const std::string& blob) {
  const StorageLinks& links = storage.links();
  const auto store = store_dir(storage);
  const auto path = store ? blob_path(*store, blob) : std::nullopt;
  if (path) {
    // Waits for the operation in progress on the blob (a transfer at a slow
    // but steady pace may take hours), but not past delete_wait_limit.
    std::optional<BlobLocks::Held> held;
    auto locked = co_await (storage.blob_locks().lock(path->string()) || links.clock->sleep_for(delete_wait_limit));
    if (locked.index() == 0) {
      held.emplace(std::move(std::get<0>(locked)));
    } else {
      log::storage()->info("sauvegarde (delete {}) : fichier occupé depuis {} s, supprimé sans attendre", blob,
                           delete_wait_limit.count());
    }
    const auto name = parse_blob_name(blob);
    auto removed =
        co_await run_blocking(links.blocking, [&store, &name, &path]() -> Result<std::optional<std::uint64_t>> {
          // Through the folder's descriptor: a link is removed as a link, never followed.
          auto folder = open_blob_folder(*store, *name, false);
          if (!folder) return std::optional<std::uint64_t>{};
          struct stat st {};
          if (::fstatat(folder->get(), name->file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::optional<std::uint64_t>{};
          if (::unlinkat(folder->get(), name->file.c_str(), 0) != 0) return fail(errno_text(errno, *path));
          return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
        });
    if (!removed) co_return fail(removed.error());
    if (*removed) {
      storage.counters.sub_used(**removed);
      storage.counters.remove_blob();
    }
  }
  (void)links.send(Json{{"t", "deleted"}, {"blob", blob}});
  co_await send_storage_status(storage);
  co_return Status{};
}

// A refusal beyond the bound on held requests logs and shows only the first
// of a run: a flood must not fill the log nor push the page per message.
void report_failure(Storage& storage, const std::string& kind, const std::string& blob, const std::string& error,
                    bool log_and_show = true) {
  if (log_and_show) log::storage()->warn("sauvegarde ({} {}) : {}", kind, blob, error);
  if (kind == "fetch") (void)storage.links().send(Json{{"t", "stored"}, {"blob", blob}, {"ok", false}, {"msg", error}});
  if (log_and_show) storage.links().show_error(error);
}

// The fields a request reads, strings as strings and "size" as a number:
// nothing else of the hub's message is held while the request waits.
Json kept_fields(const Json& message, std::size_t& bytes) {
  Json kept = Json::object();
  bytes = 0;
  for (const char* key : {"t", "blob", "url", "sha256", "nonce"}) {
    if (auto text = json_string(message, key)) {
      bytes += text->size();
      kept[key] = std::move(*text);
    }
  }
  if (message.is_object())
    if (auto it = message.find("size"); it != message.end() && it->is_number()) kept["size"] = *it;
  return kept;
}

Task<void> held_request_task(std::shared_ptr<Storage> storage, std::uint64_t id, std::string kind, std::string blob,
                             Json message) {
  // However it ends, an abort included.
  struct Removal {
    Storage& storage;
    std::uint64_t id;
    ~Removal() { storage.held_requests().ended(id); }
  } removal{*storage, id};
  co_await storage_request_task(storage, std::move(kind), std::move(blob), std::move(message));
}

}  // namespace

Task<void> storage_request_task(std::shared_ptr<Storage> storage, std::string kind, std::string blob, Json message) {
  Status result;
  try {
    if (kind == "fetch") {
      result = co_await fetch_blob(*storage, blob, message);
    } else if (kind == "upload") {
      result = co_await upload_blob(*storage, blob, message);
    } else if (kind == "prove") {
      result = co_await prove_blob(*storage, blob, message);
    } else if (kind == "delete") {
      result = co_await delete_blob(*storage, blob);
    } else {
      co_return;
    }
  } catch (const std::exception& e) {
    // Ended with its session: the hub that asked is gone.
    if (is_cancellation(std::current_exception())) throw;
    result = fail(e.what());
  }
  if (!result) report_failure(*storage, kind, blob, result.error());
}

void spawn_storage_request(const std::shared_ptr<Storage>& storage, Json message) {
  auto kind = text_field(message, "t");
  auto blob = text_field(message, "blob");
  std::size_t bytes = 0;
  Json kept = kept_fields(message, bytes);
  HeldRequests& held = storage->held_requests();
  // A delete is quick and its effect is the hub's to rely on: it runs to its end.
  const auto id = held.admit(bytes, kind != "delete");
  if (!id) {
    const bool first = held.refused() == 1;
    report_failure(*storage, kind, blob, std::string(too_many_requests_text), first);
    return;
  }
  if (const auto refused = held.take_refused(); refused > 1)
    log::storage()->warn("sauvegarde : {} demandes refusées ({})", refused, too_many_requests_text);
  auto handle = spawn_abortable(storage->links().executor, "sauvegarde",
                                held_request_task(storage, *id, std::move(kind), std::move(blob), std::move(kept)));
  held.started(*id, std::move(handle));
}

std::size_t end_session_requests(Storage& storage) {
  const auto ended = storage.held_requests().end_session();
  if (ended > 0) log::storage()->info("sauvegarde : {} demandes arrêtées avec la session du hub", ended);
  return ended;
}

}  // namespace velmora::storage
