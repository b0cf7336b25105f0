// The page bridge, both halves. The JS half is the main view's document-start
// script defining window.__velmora; the C++ half takes each posted call on
// the main thread, checks it (check_call) and hands it to the dispatcher or
// to the folder dialog. Events go to every view showing the program's own
// content through PageEvents.
#pragma once

#include "app/shell.h"
#include "platform/desktop.h"
#include "state/core.h"

#include <memory>
#include <string_view>

namespace velmora::app {

std::string_view bridge_script();

// Main thread: one call posted by a page.
void handle_bridge_message(const ShellRef& shell, platform::BridgeMessage message);

// The script that delivers one event to a page.
std::string event_script(std::string_view event, const OrderedJson& payload);

class PageEvents final : public EventSink {
 public:
  explicit PageEvents(std::weak_ptr<platform::Desktop> desktop) : desktop_(std::move(desktop)) {}
  void emit(std::string_view event, const OrderedJson& payload) override;

 private:
  std::weak_ptr<platform::Desktop> desktop_;
};

}  // namespace velmora::app
