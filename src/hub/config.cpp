/*
 * Turns the hub's JSON offer into a HubConfig through lookup helpers: member returns a pointer to
 * a key's value or null, parse_list keeps the elements a parser accepts, and each model parser
 * requires a name or path and defaults the rest.
 */
#include "hub/config.h"

namespace velmora::hub {

namespace {

// A value that is not an object yields null, so lookups can be chained on whatever the hub sent.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  // A missing key gives nullopt; otherwise the result is whatever json_u64 makes of the value.
  return value ? json_u64(*value) : std::nullopt;
}

template <class T, class Parse>
std::vector<T> parse_list(const Json* list, Parse parse) {
  std::vector<T> out;
  // A missing list or a non-array gives an empty vector; a rejected element is skipped without
  // stopping the rest.
  if (!list || !list->is_array()) return out;
  for (const auto& element : *list)
    if (auto parsed = parse(element)) out.push_back(std::move(*parsed));
  return out;
}

}  // namespace

std::optional<LlmModel> parse_llm_model(const Json& element) {
  auto nom = json_string(element, "nom");
  if (!nom) return std::nullopt;
  return LlmModel{std::move(*nom), unsigned_member(element, "taille").value_or(0)};
}

std::optional<ImageModel> parse_image_model(const Json& element) {
  auto chemin = json_string(element, "chemin");
  if (!chemin) return std::nullopt;
  ImageModel model;
  model.chemin = std::move(*chemin);
  model.taille = unsigned_member(element, "taille").value_or(0);
  model.vram_min_mo = unsigned_member(element, "vram_min_mo");
  // Only a "type" string equal to "video" counts; a missing or non-string type compares as nullopt
  // and gives false.
  model.video = json_string(element, "type") == "video";
  return model;
}

HubConfig parse_hub_config(const Json& config) {
  HubConfig out;
  const Json* gpu = member(config, "gpu");
  // Without a "gpu" object, offer_received stays false and both lists stay empty; a "gpu" object
  // with no model lists still counts as received.
  if (!gpu || !gpu->is_object()) return out;
  out.offer_received = true;
  out.modeles_llm = parse_list<LlmModel>(member(*gpu, "modeles_llm"), parse_llm_model);
  out.modeles_image = parse_list<ImageModel>(member(*gpu, "modeles_image"), parse_image_model);
  return out;
}

}  // namespace velmora::hub
