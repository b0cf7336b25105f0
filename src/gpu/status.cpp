/*
 * Builds one status publication. It samples the card, derives the offered services from the shared
 * lists, builds the hub's "gpu" message and a change key, hands the message to keep_status, and
 * rewrites the page's GpuStatus. The change key decides whether the hub is sent the message now,
 * and resend_status forces one send regardless. announce_gpu_off and resend_gpu_status only touch
 * the shared flags and the session; neither changes the key.
 */
#include "gpu/status.h"

#include "util/json.h"

#include <fmt/format.h>

#include <vector>

namespace velmora::gpu {

namespace {

using Strings = std::vector<std::string>;

// A list in the change key: ["a", "b"], each element a quoted, escaped string.
std::string key_list(const Strings& items) {
  // Each item is quoted as JSON, so separators inside a name cannot blur the list: ["a, b"] and
  // ["a", "b"] give different keys.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += dump_compact(Json(items[i]));
  }
  return out + "]";
}

// Draining always maps to en_pause and available to disponible. Only off looks further: a reason
// starting with "désactivé" wins over a held installation, which wins over the en_pause default.
GpuPageState page_state(GpuState state, std::string_view reason, bool install_held) {
  switch (state) {
    case GpuState::draining: return GpuPageState::en_pause;
    case GpuState::available: return GpuPageState::disponible;
    case GpuState::off: break;
  }
  if (reason.starts_with("désactivé")) return GpuPageState::desactive;
  if (install_held) return GpuPageState::preparation;
  return GpuPageState::en_pause;
}

}  // namespace

std::string_view state_word(GpuState state) {
  switch (state) {
    case GpuState::draining: return "draining";
    case GpuState::available: return "available";
    case GpuState::off: break;
  }
  return "off";
}

void publish_gpu_status(const StatusContext& context, GpuState state, std::string_view reason, const PidSet& own_pids) {
  // With no sample, the name is empty and total, used and temperature are 0, so free_mb is 0 and
  // the status is still published.
  auto sample = sample_gpu(context.detector, own_pids);
  const std::string name = sample ? sample->name : std::string();
  const std::uint64_t total_mb = sample ? sample->total_mb : 0;
  const std::uint64_t used_mb = sample ? sample->used_mb : 0;
  const std::uint32_t temperature = sample ? sample->temperature : 0;

  const SharedModelLists lists = clone_shared_model_lists(context.shared);
  const bool text_offer = !lists.models.empty();
  // Images need ComfyUI installed, fitting model files and a declared node list; video needs image
  // plus at least one video model.
  const bool image_offer = context.comfy_installed && !lists.comfy_models.empty() && !lists.comfy_nodes.empty();
  const bool video_offer = image_offer && !lists.comfy_video_models.empty();
  context.shared.text_offered.exchange(text_offer);
  context.shared.image_offered.exchange(image_offer);

  Strings modes;
  if (text_offer) modes.emplace_back("llm");
  if (image_offer) modes.emplace_back("image");
  // The running service's mode wins; otherwise the first offered mode is used, llm before image;
  // with nothing offered, llm.
  const std::string mode = context.service_mode ? std::string(mode_word(*context.service_mode))
                           : modes.empty()      ? std::string("llm")
                                                : modes.front();
  const Strings comfy_models = image_offer ? lists.comfy_models : Strings{};
  const Strings comfy_nodes = image_offer ? lists.comfy_nodes : Strings{};
  const Strings comfy_video_models = video_offer ? lists.comfy_video_models : Strings{};

  // free_mb is total minus used, and 0 once used reaches the total: 9000 used of 8192 gives 0.
  const Json message = {
      {"capacites", {{"image", image_offer}, {"texte", text_offer}, {"video", video_offer}}},
      {"comfy_models", comfy_models},
      {"comfy_nodes", comfy_nodes},
      {"comfy_video_models", comfy_video_models},
      {"free_mb", used_mb < total_mb ? total_mb - used_mb : 0},
      {"mode", mode},
      {"models", lists.models},
      {"modes", modes},
      {"name", name},
      {"reason", std::string(reason)},
      {"slots", 1},
      {"state", std::string(state_word(state))},
      {"t", "gpu"},
      {"vram_mb", total_mb},
  };
  // The key leaves out the card readings (name, free memory, temperature) and the video list, and
  // it counts nodes instead of naming them. So a moving free_mb alone never causes a send, and a
  // node set that changes at equal size is not resent.
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}", state_word(state), mode, reason, key_list(modes),
                                key_list(lists.models), key_list(comfy_models), comfy_nodes.size());

  // The flag is read and cleared in one atomic step, so a resend_gpu_status raised after this
  // point stays set for the next publication.
  const bool resend = context.shared.resend_status.exchange(false);
  const bool send = resend || key != context.last_key;
  // With no session the message is dropped; the next session sends the one kept.
  if (send) context.last_key = std::move(key);
  context.state.keep_status(message, send);

  const std::uint32_t in_flight = context.shared.in_flight.load();
  // The controller publishes every few seconds: an unchanged page is not
  // pushed again, since each push costs the page a render, idle or not.
  context.state.show([&](GpuStatus& gpu) {
    // The comparison runs over every GpuStatus field, including progression, which this lambda
    // leaves untouched.
    const GpuStatus before = gpu;
    gpu.etat = page_state(state, reason, context.install_held);
    gpu.raison = std::string(reason);
    gpu.carte = name;
    gpu.vram_mo = total_mb;
    gpu.temperature = temperature;
    gpu.mode = mode;
    gpu.capacites.clear();
    if (text_offer) gpu.capacites.emplace_back("texte");
    if (image_offer) gpu.capacites.emplace_back("image");
    if (video_offer) gpu.capacites.emplace_back("video");
    gpu.modeles = lists.models;
    gpu.modeles_image = comfy_models;
    gpu.requetes = in_flight;
    return gpu != before;
  });
}

void announce_gpu_off(const StateLinks& state, GpuShared& shared) {
  shared.llm_ready.exchange(false);
  shared.image_ready.exchange(false);
  shared.sharing_active.exchange(false);
  const Json report = {{"reason", "launcher fermé"}, {"state", "off"}, {"t", "gpu"}};
  (void)state.send_ahead(report);
}

void resend_gpu_status(const StateLinks& state, GpuShared& shared) {
  // The flag is set before the wake, so the publication the woken controller makes already sees
  // it.
  shared.resend_status.exchange(true);
  state.wake->raise();
}

}  // namespace velmora::gpu
