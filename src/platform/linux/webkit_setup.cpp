#include "platform/linux/webkit_setup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace velmora::platform::webkit_setup {

namespace {

constexpr const char* dmabuf_switch = "WEBKIT_DISABLE_DMABUF_RENDERER";
constexpr const char* gl_switch = "GDK_GL";
constexpr const char* render_device_switch = "WEBKIT_WEB_RENDER_DEVICE_FILE";

// The first DRM render node ("/dev/dri/renderD128" and up), else the name the
// first would have.
std::string first_render_node() {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) nodes.push_back(entry.path().string());
  // By length, then by name: the order of their numbers.
  std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return nodes.empty() ? "/dev/dri/renderD128" : nodes.front();
}

bool set_unless_present(const char* name, const std::string& value) {
  return !std::getenv(name) && ::setenv(name, value.c_str(), 0) == 0;
}

}  // namespace

StartSwitches set_start_switches() {
  StartSwitches s;
  // WebKit decides once, as the first context is made, whether its DMA-BUF
  // renderer can run, and finding out sets EGL up on the main thread before
  // any web process is started. That renderer serves GPU compositing only,
  // which no view here uses: without the check the web and network
  // processes start first (and with the render node given, this process
  // never sets EGL up).
  s.dmabuf = set_unless_present(dmabuf_switch, "1");
  // GDK probes GL (GLX, or EGL under Wayland) as the display opens, which
  // loads Mesa's driver and LLVM with it; nothing here draws with GL.
  s.gl = set_unless_present(gl_switch, "disable");
  // WebKit picks the DRM device it hands to its web processes once, as the
  // first one starts. Unless WEBKIT_WEB_RENDER_DEVICE_FILE names it, it asks
  // an EGL display of this process, and setting that up loads Mesa's driver
  // and LLVM (some 20 MiB that stay) for one query. The first render node is
  // what WebKit takes when EGL cannot say; without one, a node's name that
  // the web process finds missing, as it finds none through EGL on such a
  // machine (software rendering).
  s.render_device = set_unless_present(render_device_switch, first_render_node());
  return s;
}

void clear_toolkit_switches(const StartSwitches& switches) {
  if (switches.dmabuf) ::unsetenv(dmabuf_switch);
  if (switches.gl) ::unsetenv(gl_switch);
}

void clear_render_device_switch() { ::unsetenv(render_device_switch); }

WebKitWebContext* new_context(const char* data_dir, const char* cache_dir) {
  auto* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 128);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 30.0);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebContext* context = nullptr;
  if (data_dir) {
    auto* data =
        webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure,
                                              "website-data-manager", data, nullptr));
    g_object_unref(data);
    // Cookies outlive the process, so a user stays signed in to a site.
    auto cookies = (std::filesystem::path(data_dir) / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  }
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

WebKitSettings* new_view_settings(bool media_stream, bool mock_capture_devices) {
  auto* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (media_stream) {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }
  return settings;
}

}  // namespace velmora::platform::webkit_setup
