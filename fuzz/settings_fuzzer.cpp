// The settings file reader on arbitrary bytes: it refuses with a text or gives
// settings that both writers turn into text read back to the same settings.
#include "settings/settings.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = velmora::settings_from_text(text);
  if (!settings) {
    if (settings.error().empty()) std::abort();
    return 0;
  }
  for (const auto& written : {velmora::serialize_settings_pretty(*settings), velmora::serialize_settings(*settings)}) {
    auto again = velmora::settings_from_text(written);
    if (!again || !(*again == *settings)) std::abort();
  }
  return 0;
}
