// Which new windows a page may open: one per user gesture, as browsers allow,
// and a bounded number open at once per application window, its pop-ups'
// own pop-ups included. Plain state without the toolkit: the desktop keeps a
// gate per view and tells it of the view's input. Main thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::platform {

// Pop-ups open at once for one application window.
inline constexpr std::size_t popup_limit = 4;

class PopupGate {
 public:
  // A real button or key press, or a touch, on the view: its page's next
  // pop-up may open.
  void input() {
    armed_ = true;
    chosen_ = false;
  }
  // The user chose an item of the view's menu ("Open Link in New Window"):
  // the window it asks for opens, although the engine does not count the
  // choice as a gesture. The menu is the program's, out of the page's reach.
  void menu_choice() { chosen_ = true; }

  // Whether the page may open the window it asks for now. `user_gesture`:
  // the engine's word that the request comes from handling the user's input;
  // `open_popups`: the pop-ups open now for the same application window. The
  // first pop-up since the last input takes the gesture, so one click that
  // asks for a thousand windows gets one.
  [[nodiscard]] bool admit(bool user_gesture, std::size_t open_popups) {
    if (open_popups >= popup_limit) return false;
    if (std::exchange(chosen_, false)) {
      armed_ = false;
      return true;
    }
    if (!user_gesture || !armed_) return false;
    armed_ = false;
    return true;
  }

  // Refused requests are logged once per gesture, with their count: one
  // click may ask for thousands. `refused` counts one; `take_refusals` gives
  // the count and the first address since the last take, and starts anew.
  struct Refusals {
    std::size_t count = 0;
    std::string first;
  };
  void refused(std::string_view url) {
    if (refusals_.count++ == 0) refusals_.first = url;
  }
  [[nodiscard]] Refusals take_refusals() { return std::exchange(refusals_, {}); }

 private:
  bool armed_ = false;
  bool chosen_ = false;
  Refusals refusals_;
};

// The window a pop-up belongs to, by label: a pop-up is labelled
// "<opener's label>/<n>", and "/" never occurs in a window's own label.
[[nodiscard]] inline std::string_view popup_owner(std::string_view label) { return label.substr(0, label.find('/')); }

}  // namespace velmora::platform
