// Which new windows a page may open: one per user gesture, as browsers allow,
// and a bounded number open at once per application window, its pop-ups'
// own pop-ups included. Plain state without the toolkit: the desktop keeps a
// gate per view and tells it of the view's input. Main thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::platform {

// Pop-ups open at once for one application window.
inline constexpr std::size_t popup_limit = 4;

class PopupGate {
 public:
  // A real button or key press on the view: its page's next pop-up may open.
  void input() { armed_ = true; }

  // Whether the page may open the window it asks for now. `user_gesture`:
  // the engine's word that the request comes from handling the user's input;
  // `open_popups`: the pop-ups open now for the same application window. The
  // first pop-up since the last input takes the gesture, so one click that
  // asks for a thousand windows gets one.
  [[nodiscard]] bool admit(bool user_gesture, std::size_t open_popups) {
    if (!user_gesture || !armed_ || open_popups >= popup_limit) return false;
    armed_ = false;
    return true;
  }

 private:
  bool armed_ = false;
};

// The window a pop-up belongs to, by label: a pop-up is labelled
// "<opener's label>/<n>", and "/" never occurs in a window's own label.
[[nodiscard]] inline std::string_view popup_owner(std::string_view label) { return label.substr(0, label.find('/')); }

}  // namespace velmora::platform
