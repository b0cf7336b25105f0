// The one way a GTK or WebKit callback runs the program's code: an exception
// must never unwind through the toolkit's C frames, so it is logged with what
// was being done and the callback answers its fallback. Main thread.
#pragma once

#include "util/log.h"

#include <exception>
#include <string_view>
#include <utility>

namespace velmora::platform {

namespace detail {
inline void log_callback_failure(std::string_view what, const char* text) {
  try {
    log::main()->error("{} : {}", what, text);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a logger that fails has nowhere left to report
  }
}
}  // namespace detail

template <class F>
void guarded(std::string_view what, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const std::exception& e) {
    detail::log_callback_failure(what, e.what());
  } catch (...) {
    detail::log_callback_failure(what, "exception inconnue");
  }
}

template <class R, class F>
R guarded(std::string_view what, R fallback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    detail::log_callback_failure(what, e.what());
  } catch (...) {
    detail::log_callback_failure(what, "exception inconnue");
  }
  return fallback;
}

}  // namespace velmora::platform
