/*
 * Makes the image models' files present below ComfyUI's models folder, one model at a time in list
 * order. For each model with a safe `chemin`, look_at runs on the download's blocking pool and
 * either finds the file of the right size or reads the free room. A missing file is fetched with
 * download_file only if `taille` plus free_space_margin fits in that room. The kept `chemin`s, and
 * those of them marked video, then replace the shared lists, and the progress is cleared.
 */
#include "gpu/models/models.h"
#include "gpu/models/names.h"

#include "util/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace velmora::gpu::models {

namespace fs = std::filesystem;

namespace {

// Clamps at the maximum instead of wrapping, so a huge `taille` plus the margin still compares as
// more than any free room rather than wrapping to a small sum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What the disk says about one model before any request.
struct Look {
  bool present = false;          // kept without a request
  std::uint64_t free_bytes = 0;  // asked only when not present; unknown counts as 0
};

// Holds the blocking filesystem calls. A regular file whose size equals `taille` counts as
// present, and so does one of any size when `taille` is 0; that case skips the free-space query. A
// missing, unreadable or wrong-sized file reports the room on room_dir's volume instead.
Look look_at(const fs::path& file, std::uint64_t taille, const fs::path& room_dir, const FreeSpaceQuery& free_space) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (!ec && fs::is_regular_file(status)) {
    const auto length = fs::file_size(file, ec);
    if (!ec && (taille == 0 || length == taille)) return Look{true, 0};
  }
  const auto room = free_space ? free_space(room_dir) : volume_free_bytes(room_dir);
  return Look{false, room.value_or(0)};
}

}  // namespace

Task<void> sync_comfy_models(ModelLinks links, std::vector<ImageModel> models) {
  // Both values are read once per run, so every download in this run uses the same address and
  // header.
  const std::string hub_url = links.hub_url ? links.hub_url() : std::string();
  const auto authorization = links.authorization ? links.authorization(hub_url) : std::nullopt;

  std::vector<std::string> kept;
  for (const auto& model : models) {
    if (!safe_relative_path(model.chemin)) continue;
    const fs::path file = model_file(links.models_dir, model.chemin);

    // Captures copies so the work handed to run_blocking owns everything it reads.
    auto look = [file, taille = model.taille, room_dir = links.room_dir, free_space = links.free_space] {
      return look_at(file, taille, room_dir, free_space);
    };
    const Look seen = co_await run_blocking(links.download.blocking, std::move(look));
    if (seen.present) {
      kept.push_back(model.chemin);
      continue;
    }
    // With a `taille` of 4'000'000'000, the file needs at least 14'000'000'000 free bytes;
    // 13'000'000'000 skips it with a warning, and an unknown room (0) always skips.
    if (saturating_add(model.taille, free_space_margin) > seen.free_bytes) {
      log::runtime()->warn("pas assez de place pour {}", model.chemin);
      continue;
    }

    std::string url = fmt::format("{}/api/modeles/image/{}", hub_url, encode_model_path(model.chemin));
    std::string label = fmt::format("Modèle {}", model.chemin);
    auto fetched =
        co_await download::download_file(links.download, authorization, std::move(url), file, std::move(label));
    if (!fetched) {
      log::runtime()->warn("modèle {} : {}", model.chemin, fetched.error());
      continue;
    }
    kept.push_back(model.chemin);
  }

  std::vector<std::string> video;
  for (const auto& model : models) {
    // Keeps the models' order and lists a video model only if its `chemin` was kept above.
    if (model.video && std::find(kept.begin(), kept.end(), model.chemin) != kept.end()) video.push_back(model.chemin);
  }
  if (links.shared) {
    // Both lists are replaced inside the same write callback; nothing is written without a shared
    // block.
    links.shared->lists.write([&](SharedModelLists& lists) {
      lists.comfy_models = std::move(kept);
      lists.comfy_video_models = std::move(video);
    });
  }
  // Clears the progress left by the last download.
  if (links.download.show) links.download.show(std::nullopt);
}

}  // namespace velmora::gpu::models
