// The hub's storage requests: fetch, upload, prove, delete.
#include "storage/internal.h"
#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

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
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }
  void reset() { close(); }

 private:
  int fd_ = -1;
};

// "size" as an unsigned 64-bit integer; 0 for anything else (negative, fraction, exponent, text).
std::uint64_t announced_size(const Json& message) {
  if (!message.is_object()) return 0;
  auto it = message.find("size");
  if (it == message.end()) return 0;
  return json_u64(*it).value_or(0);
}

std::string text_field(const Json& message, std::string_view key) { return json_string(message, key).value_or(""); }

Status write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno, path));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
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
Result<std::string> transfer_address(Core& core, const Json& message) {
  auto url = text_field(message, "url");
  // The address carries the device token: it must stay on the hub.
  if (!is_hub_path(url)) return fail("adresse de transfert refusée");
  return current_hub_url(core) + url;
}

// Writes a fetched body to "<blob>.part", then renames it over the blob.
class PartWrite {
 public:
  PartWrite(Storage& storage, fs::path blob) : storage_(storage), blob_(std::move(blob)), part_(blob_.string() + ".part") {}
  PartWrite(const PartWrite&) = delete;
  PartWrite& operator=(const PartWrite&) = delete;
  ~PartWrite() {
    if (registered_) storage_.part_files().remove(part_);  // only when a task ended abnormally
  }

  // Creates the blob's folders and the empty temporary file.
  Task<Status> open() {
    co_return co_await run_blocking(storage_.core().blocking_executor, [this]() -> Status {
      std::error_code ec;
      fs::create_directories(blob_.parent_path(), ec);
      if (ec) return fail(ec.message() + " : " + blob_.parent_path().string());
      storage_.part_files().add(part_);
      registered_ = true;
      int fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return fail(errno_text(errno, part_));
      fd_ = Fd(fd);
      return {};
    });
  }

  // Hashes and writes one batch of the body.
  Task<Status> write(const char* data, std::size_t size) {
    co_return co_await run_blocking(storage_.core().blocking_executor, [this, data, size]() -> Status {
      digest_.update(data, size);
      return write_all(fd_.get(), data, size, part_);
    });
  }

  // Flushes to disk and closes.
  Task<Status> sync() {
    co_return co_await run_blocking(storage_.core().blocking_executor, [this]() -> Status {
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
  Task<Result<Placed>> place() {
    co_return co_await run_blocking(storage_.core().blocking_executor, [this]() -> Result<Placed> {
      Placed placed;
      struct stat st {};
      if (::stat(blob_.c_str(), &st) == 0) placed.replaced_size = static_cast<std::uint64_t>(st.st_size);
      int rc = ::rename(part_.c_str(), blob_.c_str());
      int e = errno;
      unregister();
      if (rc != 0) return fail(errno_text(e, blob_));
      return placed;
    });
  }

  // Gives up: closes; removes the file only when asked (a wrong digest).
  Task<void> abandon(bool remove_file) {
    (void)co_await run_blocking(storage_.core().blocking_executor, [this, remove_file]() -> Status {
      fd_.close();
      if (remove_file) ::unlink(part_.c_str());
      unregister();
      return {};
    });
  }

 private:
  void unregister() {
    if (registered_) storage_.part_files().remove(part_);
    registered_ = false;
  }

  Storage& storage_;
  fs::path blob_;
  std::string part_;
  Fd fd_;
  Sha256 digest_;
  bool registered_ = false;
};

Task<Status> fetch_blob(Storage& storage, const std::string& blob, const Json& message) {
  Core& core = storage.core();
  const auto store = store_dir(core);
  if (!store) co_return fail("sauvegarde désactivée sur ce PC");
  const auto path = blob_path(*store, blob);
  if (!path) co_return fail("nom de fichier refusé");
  auto held = co_await storage.blob_locks().lock(path->string());

  const auto size = announced_size(message);
  if (size > co_await storage_room(storage, *store)) co_return fail("plus assez de place");
  const auto expected = text_field(message, "sha256");
  auto address = transfer_address(core, message);
  if (!address) co_return fail(address.error());
  const auto authorization = bearer_header(core);
  if (!authorization) co_return fail("non connecté");
  if (!storage.http()) co_return fail("client HTTP indisponible");

  auto response = co_await storage.http()->get(*address, *authorization);
  if (!response) co_return fail(response.error());
  if (response->status < 200 || response->status > 299) co_return fail(http_status_text(response->status));

  PartWrite part(storage, *path);
  if (auto opened = co_await part.open(); !opened) {
    co_await part.abandon(false);
    co_return fail(opened.error());
  }
  std::vector<char> buffer(io_buffer_size);
  std::uint64_t received = 0;
  for (bool end = false; !end;) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      auto n = co_await response->body->read(std::span<char>(buffer).subspan(filled));
      if (!n) {
        co_await part.abandon(false);
        co_return fail(n.error());
      }
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) continue;
    if (auto written = co_await part.write(buffer.data(), filled); !written) {
      co_await part.abandon(false);
      co_return fail(written.error());
    }
    received += filled;
  }
  response->body.reset();
  if (auto synced = co_await part.sync(); !synced) {
    co_await part.abandon(false);
    co_return fail(synced.error());
  }
  if (!expected.empty() && expected != part.hex_digest()) {
    co_await part.abandon(true);
    co_return fail("empreinte incorrecte");
  }
  auto placed = co_await part.place();
  if (!placed) co_return fail(placed.error());
  if (placed->replaced_size) {
    storage.counters.sub_used(*placed->replaced_size);
  } else {
    storage.counters.add_blob();
  }
  storage.counters.add_used(received);
  held.release();

  send_to_hub(core, Json{{"t", "stored"}, {"blob", blob}, {"ok", true}});
  co_await send_storage_status(storage);
  co_return Status{};
}

Task<Status> upload_blob(Storage& storage, const std::string& blob, const Json& message) {
  Core& core = storage.core();
  const auto store = store_dir(core);
  if (!store) co_return fail("sauvegarde désactivée");
  const auto path = blob_path(*store, blob);
  if (!path) co_return fail("nom refusé");
  auto held = co_await storage.blob_locks().lock(path->string());

  const auto file = path->string();
  Fd fd;
  auto opened = co_await run_blocking(core.blocking_executor, [&fd, &file]() -> Result<std::uint64_t> {
    int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return fail("fichier absent");
    fd = Fd(f);
    struct stat st {};
    if (::fstat(f, &st) != 0) return fail(errno_text(errno, file));
    return static_cast<std::uint64_t>(st.st_size);
  });
  if (!opened) co_return fail(opened.error());
  const auto length = *opened;

  auto address = transfer_address(core, message);
  if (!address) co_return fail(address.error());
  const auto authorization = bearer_header(core);
  if (!authorization) co_return fail("non connecté");
  if (!storage.http()) co_return fail("client HTTP indisponible");

  const BodySource source = [&core, &fd, &file](std::span<char> buffer) -> Task<Result<std::size_t>> {
    const auto want = std::min(buffer.size(), io_buffer_size);
    char* data = buffer.data();
    co_return co_await run_blocking(core.blocking_executor, [&fd, &file, data, want] { return read_some(fd.get(), data, want, file); });
  };
  auto status = co_await storage.http()->post(*address, *authorization, length, source);
  (void)co_await run_blocking(core.blocking_executor, [&fd]() -> Status {
    fd.close();
    return {};
  });
  if (!status) co_return fail(status.error());
  if (*status < 200 || *status > 299) co_return fail(http_status_text(*status));
  co_return Status{};
}

Task<Status> prove_blob(Storage& storage, const std::string& blob, const Json& message) {
  Core& core = storage.core();
  const auto store = store_dir(core);
  if (!store) co_return fail("sauvegarde désactivée");
  const auto path = blob_path(*store, blob);
  if (!path) co_return fail("nom refusé");
  const auto nonce = text_field(message, "nonce");
  // A nonce that is not hexadecimal text proves the file alone.
  const auto challenge = decode_hex(nonce).value_or("");
  auto held = co_await storage.blob_locks().lock(path->string());

  const auto file = path->string();
  auto hash = co_await run_blocking(core.blocking_executor, [&challenge, &file]() -> Result<std::string> {
    Sha256 digest;
    digest.update(challenge.data(), challenge.size());
    int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return fail(errno_text(errno, file));
    Fd fd(f);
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
  send_to_hub(core, Json{{"t", "proof"}, {"blob", blob}, {"nonce", nonce}, {"hash", *hash}});
  co_return Status{};
}

Task<Status> delete_blob(Storage& storage, const std::string& blob) {
  Core& core = storage.core();
  const auto store = store_dir(core);
  const auto path = store ? blob_path(*store, blob) : std::nullopt;
  if (path) {
    auto held = co_await storage.blob_locks().lock(path->string());
    const auto file = path->string();
    auto removed = co_await run_blocking(core.blocking_executor, [&file]() -> Result<std::optional<std::uint64_t>> {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) return std::optional<std::uint64_t>{};
      if (::unlink(file.c_str()) != 0) return fail(errno_text(errno, file));
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
    });
    if (!removed) co_return fail(removed.error());
    if (*removed) {
      storage.counters.sub_used(**removed);
      storage.counters.remove_blob();
    }
  }
  send_to_hub(core, Json{{"t", "deleted"}, {"blob", blob}});
  co_await send_storage_status(storage);
  co_return Status{};
}

void report_failure(Storage& storage, const std::string& kind, const std::string& blob, const std::string& error) {
  log::storage()->warn("sauvegarde ({} {}) : {}", kind, blob, error);
  if (kind == "fetch") send_to_hub(storage.core(), Json{{"t", "stored"}, {"blob", blob}, {"ok", false}, {"msg", error}});
  update_snapshot(storage.core(), [&](Snapshot& s) { s.stockage.erreur = error; });
}

}  // namespace

Task<void> storage_request_task(std::shared_ptr<Storage> storage, std::string kind, std::string blob,
                                Json message) {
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
    result = fail(e.what());
  }
  if (!result) report_failure(*storage, kind, blob, result.error());
}

void spawn_storage_request(const std::shared_ptr<Storage>& storage, Json message) {
  auto kind = text_field(message, "t");
  auto blob = text_field(message, "blob");
  spawn_detached(storage->core().executor, "sauvegarde",
                 storage_request_task(storage, std::move(kind), std::move(blob), std::move(message)));
}

}  // namespace velmora::storage
