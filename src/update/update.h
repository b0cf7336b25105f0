// Self-update: the periodic check, the check of the command
// `verifier_mise_a_jour` and the installation of `installer_mise_a_jour`.
// The release record "latest.json" comes from the compiled endpoint; the
// package, a signed ".tar.zst" of the installed tree, is downloaded to a file,
// verified with the compiled minisign key, unpacked beside the installed tree,
// checked to be the record's version, and swapped in with renames; the
// program then restarts into it. Downloads and unpacking keep
// free_space_reserve free on their volumes.
//
// Threads: every task runs on the runtime; file work goes to the blocking pool.
#pragma once

#include "download/download.h"
#include "util/free_space.h"
#include "unpack/unpack.h"
#include "update/installed_tree.h"
#include "update/minisign.h"
#include "update/release.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/free_space.h"
#include "util/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::net {
class HttpClient;
}

namespace velmora::update {

inline constexpr std::chrono::seconds first_check_delay{20};
// Counted from the end of each check.
inline constexpr std::chrono::seconds check_interval{21'600};
// A package download that receives nothing for this long is given up, and so
// is one that receives less than `pace_floor` bytes in that time: a server
// that trickles a byte now and then never stalls but would never finish.
// The same bounds as every other download.
inline constexpr std::chrono::seconds stall_limit = download::stall_limit;
inline constexpr std::uint64_t pace_floor = download::pace_floor;

// The pace of a package download: each `pace_floor` bytes must come within
// `stall_limit` of the previous ones (the first, of the head), so a body of
// `cap` bytes takes at most cap / pace_floor such periods. The download sleeps
// until deadline() and fails with failure() when it passes.
class DownloadPace {
 public:
  explicit DownloadPace(SteadyTime head_at) : paced_at_(head_at) {}
  void received(std::uint64_t bytes, SteadyTime now);
  [[nodiscard]] SteadyTime deadline() const { return paced_at_ + stall_limit; }
  [[nodiscard]] std::string failure() const;

 private:
  SteadyTime paced_at_;
  std::uint64_t since_ = 0;
};

// What the update module needs of the program; filled in app/wiring.cpp.
struct UpdateLinks {
  std::string endpoint;         // the release record's address (https)
  std::string public_key;       // the 152-character Base64 text of the minisign public key
  std::string running_version;  // compared with the record's "version"
  // Where the running program was started from, and its installed tree when
  // it was installed by `make install` (none when run from a build folder).
  std::filesystem::path program;
  std::optional<InstalledTree> installed;
  std::shared_ptr<net::HttpClient> http;
  Executor blocking;       // file work
  Clock* clock = nullptr;  // the checks' pauses and the download's pace
  // The package is downloaded into its "telechargements".
  std::filesystem::path local_dir;
  // Sets Snapshot.mise_a_jour and pushes "etat". Any thread.
  std::function<void(std::optional<std::string> version)> show;
  // Clears the GPU flags and queues the hub's off report. Any thread.
  std::function<void()> announce_gpu_off;
  // After the off report, an installation that failed: the hub is told the
  // GPU's current state again. Any thread.
  std::function<void()> resume_gpu_status;
  // Ends the program and starts the installed one again. Any thread.
  std::function<Status()> restart;
  // Room for the package and its unpacking, read on the blocking pool.
  // Empty: volume_free_bytes.
  FreeSpaceQuery free_space;
  // Free inodes for the unpacking. Empty: unpack::volume_free_inodes.
  unpack::InodeQuery free_inodes;
};

class Updater {
 public:
  explicit Updater(UpdateLinks links) : links_(std::move(links)) {}
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The version of a newer release, or none; the error is one text.
  [[nodiscard]] Task<Result<std::optional<std::string>>> check_update();
  // Installs a newer release and restarts the program; nothing newer is success.
  [[nodiscard]] Task<Status> install_update();
  // Removes what an earlier installation left: the previous tree (the running
  // program is the new one) and a staging folder of an interrupted one.
  [[nodiscard]] Task<void> clean_previous_installation();
  // The clock of the periodic checks.
  [[nodiscard]] Clock& clock() const { return *links_.clock; }
  // Shows the newer release found, or none.
  void show(std::optional<std::string> version) const { links_.show(std::move(version)); }

 private:
  struct Offer {
    Release release;
    PublicKey key;
  };
  Task<Result<std::optional<Offer>>> newer_release();
  Task<Status> install(const Offer& offer, const InstalledTree& tree);

  UpdateLinks links_;
  std::atomic<bool> installing_{false};
};

// The long-lived task: the first check after 20 s, then one every 21,600 s
// after the end of the previous one; each success sets Snapshot.mise_a_jour.
Task<void> update_check_loop(std::shared_ptr<Updater> updater);

// The text of the download's failure status.
[[nodiscard]] std::string download_status_text(unsigned status);

}  // namespace velmora::update
