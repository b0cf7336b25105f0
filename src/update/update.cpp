#include "update/update.h"

#include "net/http_client.h"
#include "util/log.h"
#include "util/private_files.h"
#include "util/remove_tree.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::update {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint64_t record_cap = 1 << 20;
constexpr std::size_t write_batch = 1 << 20;
constexpr std::chrono::seconds record_timeout{60};

std::string errno_text(const fs::path& path, int error) {
  return fmt::format("{} : {}", path.string(), std::strerror(error));
}

// Writes `data` whole at the end of `fd`. Blocking.
Status write_all(int fd, const std::string& data, const fs::path& path) {
  if (int err = velmora::write_all(fd, data)) return fail(errno_text(path, err));
  return {};
}

// A redirect may lead elsewhere, never off https.
Status check_https(const net::ResponseHead& head) {
  if (!head.final_url.starts_with("https://"))
    return fail(fmt::format("adresse de mise à jour refusée (https uniquement) : {}", head.final_url));
  return {};
}

// Blocking: whether the folder's volume takes `bytes` more and keeps the reserve.
Status room_for(const FreeSpaceQuery& query, const fs::path& folder, std::uint64_t bytes) {
  const auto available = query ? query(folder) : volume_free_bytes(folder);
  const std::uint64_t needed = bytes + free_space_reserve;  // bytes: at most package_cap
  if (!available || *available < needed)
    return fail(no_room_text("la mise à jour", available, needed, free_space_reserve));
  return {};
}

// Streams the package into `part` (created anew, this user only), at most
// `cap` bytes; the body is never held whole in memory. Waiting for the head
// or for the next bytes ends after `stall_limit`; so does the body when it
// brings less than `pace_floor` bytes in that time. File writes are never cut.
// The announced length must fit with the reserve kept, and so must each batch.
Task<Status> download_package(const UpdateLinks& links, std::string url, std::uint64_t cap, fs::path part,
                              FreeSpaceQuery free_space) {
  const auto stalled = download::stall_text("la mise à jour", 0);
  net::Request request("GET", std::move(url));
  request.headers.emplace_back("Accept", "application/octet-stream");
  request.max_body = cap;
  request.https_only = true;
  auto sent = links.http->send(std::move(request));
  auto head_watch = links.clock->sleep_for(stall_limit);
  auto answered = co_await (std::move(sent) || std::move(head_watch));
  if (answered.index() == 1) co_return fail(stalled);
  auto stream = std::move(std::get<0>(answered));
  if (!stream) co_return fail(stream.error());
  const unsigned status = stream->head().status;
  if (status < 200 || status > 299) co_return fail(download_status_text(status));
  if (auto https = check_https(stream->head()); !https) co_return https;

  // Never more than `cap`: the client refuses a longer body.
  const std::uint64_t announced = std::min(stream->head().content_length.value_or(0), cap);
  auto open = [part, announced, free_space]() -> Result<int> {
    std::error_code ignored;
    fs::remove(part, ignored);
    if (auto room = room_for(free_space, part.parent_path(), announced); !room) return fail(room.error());
    const int fd = open_new_private_file(AT_FDCWD, part.c_str());
    if (fd < 0) return fail(errno_text(part, errno));
    return fd;
  };
  auto opened = co_await run_blocking(links.blocking, std::move(open));
  if (!opened) co_return fail(opened.error());
  const int fd = *opened;

  Status result;
  std::string chunk;
  std::string batch;
  DownloadPace pace(links.clock->now());
  for (;;) {
    auto next = stream->next_chunk_into(chunk);
    auto watch = links.clock->sleep_for(pace.deadline() - links.clock->now());
    auto arrived = co_await (std::move(next) || std::move(watch));
    if (arrived.index() == 1) {
      result = fail(pace.failure());
      break;
    }
    auto more = std::get<0>(std::move(arrived));
    if (!more) {
      result = fail(more.error());
      break;
    }
    if (*more) {
      batch += chunk;
      pace.received(chunk.size(), links.clock->now());
    }
    if (batch.size() >= write_batch || (!*more && !batch.empty())) {
      auto write = [fd, data = std::move(batch), part, free_space]() -> Status {
        if (auto room = room_for(free_space, part.parent_path(), data.size()); !room) return room;
        return write_all(fd, data, part);
      };
      batch = std::string();
      result = co_await run_blocking(links.blocking, std::move(write));
      if (!result) break;
    }
    if (!*more) break;
  }
  auto close = [fd, part, ok = result.has_value()]() -> Status {
    const bool synced = !ok || ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) return fail(errno_text(part, error));
    return {};
  };
  auto closed = co_await run_blocking(links.blocking, std::move(close));
  if (result && !closed) result = closed;
  co_return result;
}

}  // namespace

void DownloadPace::received(std::uint64_t bytes, SteadyTime now) {
  since_ += bytes;
  if (since_ < pace_floor) return;
  paced_at_ = now;
  since_ = 0;
}

std::string DownloadPace::failure() const { return download::stall_text("la mise à jour", since_); }

std::string download_status_text(unsigned status) {
  return fmt::format("Download request failed with status: {}", status);
}

Task<Result<std::optional<Updater::Offer>>> Updater::newer_release() {
  // The updater is built from the compiled configuration first.
  auto key = parse_public_key_text(links_.public_key);
  if (!key) co_return fail(key.error());
  auto running = parse_semver(links_.running_version);
  if (!running) co_return fail(fmt::format("version du launcher invalide : {}", links_.running_version));

  net::Request request("GET", links_.endpoint);
  request.headers.emplace_back("Accept", "application/json");
  request.max_body = record_cap;
  request.timeout = record_timeout;
  request.https_only = true;
  auto answer = co_await links_.http->fetch(std::move(request));
  if (!answer) co_return fail(answer.error());
  const unsigned status = answer->head.status;
  if (auto https = check_https(answer->head); !https) co_return fail(https.error());
  if (status == 204) co_return std::optional<Offer>();
  if (status < 200 || status > 299)
    co_return fail(fmt::format("vérification de mise à jour : le serveur a répondu HTTP {}", status));
  auto release = parse_release(answer->body);
  if (!release) co_return fail(release.error());
  if (compare(release->semver, *running) != std::strong_ordering::greater) co_return std::optional<Offer>();
  Offer offer{std::move(*release), *key};
  co_return std::optional<Offer>(std::move(offer));
}

Task<Result<std::optional<std::string>>> Updater::check_update() {
  auto offer = co_await newer_release();
  if (!offer) co_return fail(offer.error());
  if (!*offer) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*offer)->release.version);
}

Task<Status> Updater::install_update() {
  if (installing_.exchange(true)) co_return fail("une mise à jour est déjà en cours d'installation");
  Status result;
  bool restarting = false;
  bool announced = false;
  try {
    auto offer = co_await newer_release();
    if (!offer) {
      result = fail(offer.error());
    } else if (*offer) {
      if (!links_.installed) {
        result =
            fail(fmt::format("ce launcher n'a pas été installé avec « make install » "
                             "(il tourne depuis {}). Installez la version {} à la main.",
                             links_.program.parent_path().string(), (*offer)->release.version));
      } else {
        links_.announce_gpu_off();
        announced = true;
        result = co_await install(**offer, *links_.installed);
        if (result) {
          log::main()->info("mise à jour {} installée, redémarrage", (*offer)->release.version);
          result = links_.restart();
          restarting = result.has_value();
        }
      }
    }
  } catch (...) {
    installing_ = false;
    throw;
  }
  // The program goes on sharing its card: the hub learns so at once.
  if (announced && !restarting && links_.resume_gpu_status) links_.resume_gpu_status();
  // After a restart was asked, a second installation has nothing to do.
  if (!restarting) installing_ = false;
  // The banner shows the error beside the update button; the log keeps it for
  // later and names the installation once (the errors themselves do not).
  if (!result) log::main()->warn("installation de la mise à jour : {}", result.error());
  co_return result;
}

Task<Status> Updater::install(const Offer& offer, const InstalledTree& tree) {
  auto folder = links_.local_dir / "telechargements";
  auto package = folder / "mise-a-jour.tar.zst";
  auto part = package;
  part += ".part";
  auto make = [folder]() -> Status {
    if (int err = create_private_dirs(folder); err != 0) return fail(errno_text(folder, err));
    return {};
  };
  if (auto made = co_await run_blocking(links_.blocking, std::move(make)); !made) co_return made;

  auto signature = parse_signature_text(offer.release.signature);
  if (!signature) co_return fail(signature.error());
  const std::uint64_t cap = offer.release.size.value_or(package_cap);
  auto downloaded = co_await download_package(links_, offer.release.url, cap, part, links_.free_space);

  // Verified before anything of it is unpacked; the tree is touched only after.
  auto finish = [part, package, signature = *signature, key = offer.key, tree, downloaded,
                 version = offer.release.version, free_space = links_.free_space,
                 free_inodes = links_.free_inodes]() -> Status {
    auto drop = [&] {
      std::error_code ignored;
      fs::remove(part, ignored);
      fs::remove(package, ignored);
    };
    auto steps = [&]() -> Status {
      if (!downloaded) {
        drop();
        return downloaded;
      }
      std::error_code ec;
      fs::rename(part, package, ec);
      if (ec) {
        drop();
        return fail(fmt::format("{} : {}", package.string(), ec.message()));
      }
      Status verified = verify_file(package, signature, key);
      if (!verified) {
        drop();
        return verified;
      }
      auto unpacked = unpack_to_staging(package, tree, version, free_space, free_inodes);
      drop();
      if (!unpacked) return unpacked;
      return swap_in_staging(tree);
    };
    // The blocking work ends as a result: the package goes and the tree stays as it was.
    try {
      return steps();
    } catch (...) {
      drop();
      (void)clear_leftover(tree.staging());
      return fail(unpack::exception_failure(std::current_exception()).text);
    }
  };
  co_return co_await run_blocking(links_.blocking, std::move(finish));
}

Task<void> Updater::clean_previous_installation() {
  if (!links_.installed) co_return;
  auto clean = [tree = *links_.installed] { remove_leftovers(tree); };
  co_await run_blocking(links_.blocking, std::move(clean));
}

Task<void> update_check_loop(std::shared_ptr<Updater> updater) {
  co_await updater->clean_previous_installation();
  co_await updater->clock().sleep_for(first_check_delay);
  for (;;) {
    auto answer = co_await updater->check_update();
    if (answer)
      updater->show(*answer);
    else
      log::main()->warn("vérification de mise à jour : {}", answer.error());
    co_await updater->clock().sleep_for(check_interval);
  }
}

}  // namespace velmora::update
