// How the program sets WebKit up: the environment switches around GTK's and
// WebKit's start, the web context's memory and cache settings, and a view's
// settings. Apart from the desktop so that a bare view (the footprint
// benchmark's floor) is set up exactly as the launcher's.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace velmora::platform::webkit_setup {

// Which switches set_start_switches() set (one already in the environment is
// left as it is, and cleared by nobody).
struct StartSwitches {
  bool dmabuf = false;
  bool gl = false;
  bool render_device = false;
};

// Before GTK starts (before its threads): switches WebKit's DMA-BUF check and
// GDK's GL probe off, and names the render device WebKit hands to its web
// processes.
StartSwitches set_start_switches();
// Once the first web context is made: clears the first two (the programs
// the launcher opens must not inherit them).
void clear_toolkit_switches(const StartSwitches& switches);
// Once the first load has started the first web process, which read it.
void clear_render_device_switch();

// A web context with the program's memory pressure and cache settings; with
// `data_dir`, its website data (cookies kept on disk) there and its cache
// in `cache_dir`.
WebKitWebContext* new_context(const char* data_dir, const char* cache_dir);

// A view's settings; the caller owns them.
WebKitSettings* new_view_settings(bool media_stream, bool mock_capture_devices);

}  // namespace velmora::platform::webkit_setup
