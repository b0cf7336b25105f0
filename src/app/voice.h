// The voice settings as the application windows' noise-filter script reads
// them: the configuration text, the window's initialisation script, and the
// script that pushes a changed configuration into an open window.
#pragma once

#include "settings/settings.h"

#include <string>
#include <string_view>

namespace velmora::app {

// Compact JSON, keys "assets", "filtre", "micro", "niveau" in that order.
std::string voice_config_json(const Settings& settings);

// "window.__VELMORA_VOIX__ = <config>;\n" followed by the filter script.
std::string voice_init_script(const Settings& settings, std::string_view noise_filter_script);

// The application windows' noise-filter script compiled into the program
// (page/src/voice, built with the page); empty with the placeholder page.
// Defined in velmora_app only.
std::string_view noise_filter_script();

// voice_init_script with the compiled noise-filter script: the initialisation
// script of an application window's main frame. Defined in velmora_app only.
std::string voice_init_script(const Settings& settings);

// "window.__velmoraVoix && window.__velmoraVoix.config(<config>)".
std::string voice_push_script(const Settings& settings);

}  // namespace velmora::app
