// The page bridge, both halves. The JS half is the main view's document-start
// script defining window.__velmora; the C++ half takes each posted call on
// the main thread, checks it (check_call), hands it to the dispatcher or to
// the folder dialog and writes the reply text. Events go through PageEvents
// to the views created to show the built-in page.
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

// The reply text the page's script reads: {"ok": value} with the compact JSON
// answer, or {"err": text}, so that the page always gets the error text itself.
std::string reply_text(const Result<std::string>& answer);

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
