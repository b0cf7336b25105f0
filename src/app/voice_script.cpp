#include "app/voice.h"

namespace velmora::app {

std::string voice_init_script(const Settings& settings) { return voice_init_script(settings, noise_filter_script()); }

}  // namespace velmora::app
