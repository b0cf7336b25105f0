// The configuration compiled into the program: identity, the one window of
// start-up, the content-security policy of the built-in page and the
// updater's settings. Constant data; nothing here reads a file.
#pragma once

#include "platform/desktop.h"
#include "util/json.h"

#include <string>
#include <string_view>

namespace velmora::app {

inline constexpr std::string_view product_name = "Velmora";
inline constexpr std::string_view description = "Launcher Velmora";
inline constexpr std::string_view package_name = "velmora-launcher";
inline constexpr std::string_view main_label = "main";

// The platform's domain with its labels reversed, then ".launcher".
std::string app_id();

// The main window: "index.html" of the built-in page, 1100 × 720, at least
// 760 × 520, hidden and centred. The caller adds the bridge's init script.
platform::WindowOptions main_window_options();

// The policy without the script hashes, which serve_asset adds per document.
std::string content_security_policy();

// The updater's part: {"endpoints": [...], "pubkey": ..., "windows": {"installMode": "passive"}}.
OrderedJson updater_config();

// The window's and the tray's icon: the brand mark of the built-in page,
// 64 pixels square, as drawn at build time with the installed icons. Empty if
// it cannot be read.
platform::RgbaImage app_icon();

}  // namespace velmora::app
