/*
 * Installs a local service from its archive. install_runtime reuses or downloads the archive, then
 * runs unpack_into_place on the blocking pool. That step checks the pinned SHA-256, extracts into
 * a sibling ".part" staging folder and renames each top-level entry into the unpack folder, the
 * one holding the installed test last. runtime_installed, the existence of that test path, is
 * checked before and after. A failure clears the staging folder and the entries already moved, and
 * an archive with bad data is deleted so the next attempt downloads it again.
 */
#include "gpu/runtime/runtime.h"

#include "util/remove_tree.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace velmora::gpu::runtime {

namespace fs = std::filesystem;

namespace {

// Any status error counts as absent, so an unreadable path reads as not installed.
bool readable(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// bad_data is false, so a file-system failure keeps the archive for the next attempt.
UnpackError fs_error(const std::error_code& ec, const fs::path& path) {
  return UnpackError{ec.message() + " : " + path.string(), false};
}

// Lower-case hex SHA-256 of a file.
std::expected<std::string, UnpackError> file_sha256(const fs::path& path) {
  // Reads in 1 MiB chunks; a short read ends the loop, and ferror tells a read error from end of
  // file. Example: a 2.5 MiB file takes reads of 1, 1 and 0.5 MiB, and SHA-256's 32 bytes become
  // 64 hex digits.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!in) return std::unexpected(fs_error(std::error_code(errno, std::generic_category()), path));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1u << 20);
  for (;;) {
    const auto n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    if (n < buffer.size()) {
      if (std::ferror(in.get())) return std::unexpected(fs_error(std::error_code(EIO, std::generic_category()), path));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// ASCII only; lets a pinned digest written in upper case match file_sha256's lower-case hex.
std::string lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Example: "a/b" gives "a/b.part", a sibling of the unpack folder.
fs::path staging_of(const fs::path& unpack_dir) {
  return unpack_dir.parent_path() / (unpack_dir.filename().string() + ".part");
}

}  // namespace

fs::path comfy_dir(const fs::path& local_dir) { return local_dir / "runtime" / "ComfyUI_windows_portable"; }

bool runtime_installed(const fs::path& local_dir, const PlatformLayout& layout, std::string_view kind) {
  const auto& row = layout.of(kind);
  return !row.unavailable && readable(local_dir / row.installed);
}

// Results are discarded so that a sweep that cannot finish never stops an installation.
void remove_put_aside_trees(const fs::path& local_dir, const ServiceLayout& row) {
  const fs::path unpack_dir = local_dir / row.unpack_dir;
  const fs::path staging = staging_of(unpack_dir);
  (void)remove_put_aside(staging.parent_path(), staging.filename().string());
  (void)remove_put_aside(unpack_dir);
}

namespace {

// The body of unpack_into_place; `placed` gathers the names moved into the unpack folder.
Placed place(const fs::path& archive, const ServiceLayout& row, const fs::path& local_dir,
             const FreeSpaceQuery& free_space, const unpack::InodeQuery& free_inodes, const UnpackObserver& observer,
             std::vector<fs::path>& placed) {
  // An empty pinned digest skips the check; a mismatch is marked bad_data, which gets the archive
  // deleted.
  if (!row.sha256.empty()) {
    auto digest = file_sha256(archive);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != lower(row.sha256))
      return std::unexpected(UnpackError{fmt::format("empreinte SHA-256 inattendue pour {}", row.archive), true});
  }
  const fs::path unpack_dir = local_dir / row.unpack_dir;
  const fs::path staging = staging_of(unpack_dir);
  remove_put_aside_trees(local_dir, row);
  // Left by an interrupted run, or by an older build or another tool, however deep.
  if (auto ec = clear_leftover(staging)) return std::unexpected(fs_error(ec, staging));

  const unpack::UnpackLimits limits{row.max_unpacked, free_space_reserve, free_space, row.max_entries, free_inodes};
  if (auto done = unpack::extract_archive(archive, row.format, staging, limits, observer); !done)
    return std::unexpected(done.error());
  // A tree without the installed test is never put in place.
  if (!readable(staging / row.installed.lexically_relative(row.unpack_dir))) return false;
  std::error_code ec;
  fs::create_directories(unpack_dir, ec);
  if (ec) return std::unexpected(fs_error(ec, unpack_dir));

  // The entry that makes the kind count as installed goes last, so that an
  // interruption never leaves an installed-looking but partial service.
  const fs::path holder = *row.installed.lexically_relative(row.unpack_dir).begin();
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().filename());
  if (ec) return std::unexpected(fs_error(ec, staging));
  // Stable, so the other entries keep their listing order and only the holder moves to the end.
  std::stable_partition(entries.begin(), entries.end(), [&](const fs::path& name) { return name != holder; });
  for (const auto& name : entries) {
    const fs::path target = unpack_dir / name;
    // An existing target is cleared first, because renaming a directory onto a non-empty one
    // fails.
    if (auto cleared = clear_leftover(target)) return std::unexpected(fs_error(cleared, target));
    fs::rename(staging / name, target, ec);
    if (ec) return std::unexpected(fs_error(ec, target));
    // Recorded one by one, so a failure midway removes exactly the entries already moved.
    placed.push_back(name);
  }
  return true;
}

}  // namespace

Placed unpack_into_place(const fs::path& archive, const ServiceLayout& row, const fs::path& local_dir,
                         const FreeSpaceQuery& free_space, const unpack::InodeQuery& free_inodes,
                         const UnpackObserver& observer) {
  std::vector<fs::path> placed;
  Placed result;
  // Exceptions from extraction or the file system become an UnpackError, which keeps the promise
  // to throw nothing.
  try {
    result = place(archive, row, local_dir, free_space, free_inodes, observer, placed);
  } catch (...) {
    result = std::unexpected(unpack::exception_failure(std::current_exception()));
  }
  // Nothing is left of a failure: neither the staging folder nor what reached the unpack folder.
  (void)clear_leftover(staging_of(local_dir / row.unpack_dir));
  // After a full success the staging folder is empty. Moved entries are removed only on an error
  // or a false result, and on false none were moved.
  if (!result || !*result)
    for (const auto& name : placed) (void)clear_leftover(local_dir / row.unpack_dir / name);
  return result;
}

Task<Status> install_runtime(std::string kind, const InstallLinks& links) {
  const ServiceLayout& row = links.layout.of(kind);
  if (row.unavailable) co_return fail(*row.unavailable);
  if (runtime_installed(links.local_dir, links.layout, kind)) co_return Status{};

  const fs::path archive = links.local_dir / downloads_folder / row.archive;
  // An archive already present is reused without downloading; its digest is still checked while
  // unpacking.
  if (!readable(archive)) {
    auto fetched = co_await download::download_file(links.download, std::nullopt, row.url, archive, row.download_label,
                                                    row.max_archive);
    if (!fetched) co_return fetched;
  }

  const auto& show = links.download.show;
  if (show) show(Progress{row.unpack_label, 0, 0});

  Clock* clock = links.download.clock ? links.download.clock : &system_clock();
  auto work = [archive, row, local_dir = links.local_dir, show, clock, free_space = links.download.free_space,
               free_inodes = links.free_inodes]() -> Placed {
    SteadyTime last = clock->now();
    // Runs on the blocking thread; progress_due throttles updates, and done is clamped so the bar
    // never passes total.
    UnpackObserver observer = [&](std::uint64_t done, std::uint64_t total) {
      const auto now = clock->now();
      if (!show || !download::progress_due(last, now)) return;
      last = now;
      show(Progress{row.unpack_label, std::min(done, total), total});
    };
    return unpack_into_place(archive, row, local_dir, free_space, free_inodes, observer);
  };
  Placed unpacked;
  try {
    unpacked = co_await run_blocking(links.download.blocking, std::move(work));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  if (!unpacked) {
    // Only data failures delete the archive; a full disk or a file-system error keeps it.
    if (unpacked.error().bad_data) {
      std::error_code ec;
      fs::remove(archive, ec);
    }
    co_return fail(row.unpack_error_prefix + unpacked.error().text);
  }

  std::error_code ec;
  fs::remove(archive, ec);
  if (show) show(std::nullopt);
  // Also reached when the archive's tree lacked the installed test: unpacking returned false, so
  // nothing was placed.
  if (!runtime_installed(links.local_dir, links.layout, kind)) co_return fail("installation incomplète");
  co_return Status{};
}

}  // namespace velmora::gpu::runtime
