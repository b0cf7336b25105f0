// The models that the hub's last "config" or "welcome" offered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct LlmModel {
  std::string nom;
  std::uint64_t taille = 0;
  bool operator==(const LlmModel&) const = default;
};

struct ImageModel {
  std::string chemin;
  std::uint64_t taille = 0;
  std::optional<std::uint64_t> vram_min_mo;
  bool video = false;
  bool operator==(const ImageModel&) const = default;
};

struct HubConfig {
  std::vector<LlmModel> modeles_llm;
  std::vector<ImageModel> modeles_image;
  // Whether the hub sent an offer ("gpu") in the current session. Without one
  // the empty lists say nothing, and must not empty Ollama.
  bool offer_received = false;
  bool operator==(const HubConfig&) const = default;
};

}  // namespace velmora
