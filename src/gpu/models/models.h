// The model synchronisations that the GPU controller spawns: ComfyUI's model
// files from the hub, and Ollama's models brought in line with the hub's
// offer. Each is one task on the runtime that handles its whole list once and
// ends; the controller keeps its abort handle. What they need of the program
// is `ModelLinks`, filled in app.
#pragma once

#include "download/download.h"
#include "gpu/shared.h"
#include "state/hub_config.h"
#include "util/async.h"
#include "util/free_space.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::gpu::models {

// A model file is downloaded only with this much room left beside it.
inline constexpr std::uint64_t free_space_margin = 10'000'000'000;
// The listing of Ollama's models may take this long in all.
inline constexpr std::chrono::seconds tags_timeout{10};
// Ollama sends a progress line every few seconds while it pulls: a pull or
// delete whose answer stays silent this long has stalled (virtual on the clock).
inline constexpr std::chrono::seconds ollama_silence_limit{60};

struct ModelLinks {
  // HTTP client, blocking pool, clock and the progress writer (GpuStatus.progression
  // and "etat"), shared with download_file.
  download::DownloadLinks download;
  std::shared_ptr<GpuShared> shared;  // the lists the runs replace

  // ComfyUI's model files.
  std::function<std::string()> hub_url;  // the hub's base address, no trailing "/"
  // The Authorization value for that address; none without a device token for it.
  std::function<std::optional<std::string>(std::string_view hub_url)> authorization;
  std::filesystem::path models_dir;  // ComfyUI's "models" folder
  std::filesystem::path room_dir;    // the folder whose volume must have room
  FreeSpaceQuery free_space;         // empty: volume_free_bytes

  // Ollama.
  std::string ollama_url;  // "http://127.0.0.1:<port>"
};

// Makes the fitting image models present in ComfyUI's models folder: keeps
// files of the right size (any size when the hub gives none), downloads the
// others from the hub when there is room, then replaces comfy_models and
// comfy_video_models with what is present and clears the progress. Nothing is
// deleted; one Warn per model left out (an unsafe path is left out silently).
Task<void> sync_comfy_models(ModelLinks links, std::vector<ImageModel> models);

// Brings Ollama's models in line with the offered ones that fit `total_mb`
// with `reserve_mb` kept free: deletes the others, pulls the missing ones
// (progress on the page), then sets `models` to the listed names that denote an
// offered model. A total of 0 (no reading of the card), or no offer received
// in this session (`offer_received` false), deletes nothing.
Task<void> sync_ollama_models(ModelLinks links, std::vector<LlmModel> offered, bool offer_received,
                              std::uint64_t total_mb, std::uint64_t reserve_mb);

// The names Ollama lists, in its order; empty on any failure.
Task<std::vector<std::string>> ollama_installed_models(const ModelLinks& links);

// Pulls one model, showing each progress line; the error is the client's text,
// the text of the stream's "error" line, or the stall's when the head or the
// next bytes take longer than ollama_silence_limit.
Task<Status> pull_ollama_model(const ModelLinks& links, std::string name);

}  // namespace velmora::gpu::models
