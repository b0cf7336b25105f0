// Resumable downloads of large files (service archives, model files) into a
// ".part" file beside the destination, streamed to disk in batches, with the
// progress shown in GpuStatus.progression. Runs inside the caller's task on the
// runtime; file work goes to the blocking pool.
#pragma once

#include "util/free_space.h"
#include "state/snapshot.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/free_space.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::net {
class HttpClient;
}

namespace velmora::download {

// A transfer that receives less than `pace_floor` bytes for this long is given
// up (the partial file stays): a byte now and then does not hold it open.
inline constexpr std::chrono::seconds stall_limit{60};
inline constexpr std::uint64_t pace_floor = std::uint64_t(256) << 10;
// Progress is shown at most once per this many whole milliseconds.
inline constexpr std::chrono::milliseconds progress_interval{501};

// What a download needs of the program; app fills it.
struct DownloadLinks {
  std::shared_ptr<net::HttpClient> http;
  Executor blocking;       // file work
  Clock* clock = nullptr;  // progress throttle and stall limit
  // Sets GpuStatus.progression (none clears it) and pushes "etat". Any thread.
  std::function<void(std::optional<Progress>)> show;
  // Room on the destination's volume, read before the body is written and
  // before each batch (blocking pool). Empty: volume_free_bytes.
  FreeSpaceQuery free_space;
};

// Why a transfer was given up after `stall_limit` with `received` bytes since
// the pace was last kept: "… bloqué : rien reçu depuis 60 s" or "… trop lent :
// moins de 256 Kio reçus en 60 s", about `label`.
[[nodiscard]] std::string stall_text(std::string_view label, std::uint64_t received);

// Whether a progress write is due: at least 501 whole milliseconds since `last`.
[[nodiscard]] bool progress_due(SteadyTime last, SteadyTime now);

// The partial file of `destination`: its file name followed by ".part", in its folder.
[[nodiscard]] std::filesystem::path part_path(const std::filesystem::path& destination);

// Fetches `url` (https only, redirects to https only) into `destination`,
// resuming from the partial file. `authorization`, when given, is sent as the
// "Authorization" header (never to another origin after a redirect). A file
// larger than `max_bytes` is refused, and the volume keeps free_space_reserve
// bytes free: a body that would eat into it is refused before it is written,
// and stops when the room runs out while it is written. A local write failure,
// the room running out or a file growing past `max_bytes` deletes the partial
// file; the other failures keep it for the next call. The error is one text:
// "téléchargement de {label} : HTTP {status}", "téléchargement de {label}
// interrompu", "téléchargement de {label} refusé : plus de {size}", "espace
// disque insuffisant pour {label} : …", the HTTP client's or the file system's own text.
[[nodiscard]] Task<Status> download_file(const DownloadLinks& links, std::optional<std::string> authorization,
                                         std::string url, std::filesystem::path destination, std::string label,
                                         std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace velmora::download
