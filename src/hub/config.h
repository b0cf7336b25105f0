// The hub's model offer ("config" of the "welcome" and "config" messages) as a
// HubConfig; `offer_received` tells whether it held a "gpu" object. Parsing never fails: unusable entries are skipped,
// unusable values take their defaults. Pure; any thread.
#pragma once

#include <optional>

#include "state/hub_config.h"
#include "util/json.h"

namespace velmora::hub {

HubConfig parse_hub_config(const Json& config);
std::optional<LlmModel> parse_llm_model(const Json& element);
std::optional<ImageModel> parse_image_model(const Json& element);

}  // namespace velmora::hub
