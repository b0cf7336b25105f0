// Which new windows a page may open: one per user gesture, re-armed by the
// next input, within the bound of pop-ups open for its application window.
#include "platform/popup_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

TEST(PopupGate, OnePopUpPerGestureWithinTheBound) {
  // "i": an input on the view; "m": a choice in the view's menu that opens a
  // window; "g<n>": a request from a user gesture with n pop-ups open;
  // "s<n>": a request without a gesture (a timer, a load, the menu's choice).
  const struct {
    const char* what;
    std::vector<std::string> steps;
    std::vector<bool> admitted;  // one per request
  } cases[] = {
      {"one click asking for many", {"i", "g0", "g1", "g1", "g1"}, {true, false, false, false}},
      {"each click its own", {"i", "g0", "i", "g1", "i", "g2"}, {true, true, true}},
      {"no input yet", {"g0", "s0"}, {false, false}},
      {"a script after an input", {"i", "s0", "g0"}, {false, true}},
      {"inputs do not add up", {"i", "i", "i", "g0", "g1"}, {true, false}},
      {"the bound",
       {"i", "g" + std::to_string(popup_limit - 1), "i", "g" + std::to_string(popup_limit)},
       {true, false}},
      {"a refusal at the bound keeps the gesture",
       {"i", "g" + std::to_string(popup_limit), "g" + std::to_string(popup_limit - 1)},
       {false, true}},
      // The right click that opens the menu is an input; the engine does not
      // call the menu's request a gesture.
      {"the menu's choice opens its window", {"i", "m", "s0"}, {true}},
      {"one window per choice", {"i", "m", "s0", "s1", "g1"}, {true, false, false}},
      {"the menu's choice within the bound",
       {"i", "m", "s" + std::to_string(popup_limit), "i", "m", "s0"},
       {false, true}},
      {"a choice that opened nothing is forgotten at the next input", {"m", "i", "s0", "g0"}, {false, true}},
  };
  for (const auto& c : cases) {
    PopupGate gate;
    std::vector<bool> admitted;
    for (const auto& step : c.steps) {
      if (step == "i")
        gate.input();
      else if (step == "m")
        gate.menu_choice();
      else
        admitted.push_back(gate.admit(step[0] == 'g', std::stoul(step.substr(1))));
    }
    EXPECT_EQ(admitted, c.admitted) << c.what;
  }
}

// One log line per gesture: the refusals are counted, with the first
// address, until taken.
TEST(PopupGate, RefusalsAreCountedUntilTaken) {
  PopupGate gate;
  EXPECT_EQ(gate.take_refusals().count, 0u);
  gate.input();
  EXPECT_TRUE(gate.admit(true, 0));
  for (int i = 0; i < 999; ++i) {
    const std::string url = i == 0 ? "about:blank" : "https://example.com/" + std::to_string(i);
    if (!gate.admit(true, 1)) gate.refused(url);
  }
  const auto refusals = gate.take_refusals();
  EXPECT_EQ(refusals.count, 999u);
  EXPECT_EQ(refusals.first, "about:blank");
  EXPECT_EQ(gate.take_refusals().count, 0u);
  gate.refused("mailto:quelquun@example.com");
  EXPECT_EQ(gate.take_refusals().first, "mailto:quelquun@example.com");
}

TEST(PopupGate, PopUpsCountForTheirApplicationWindow) {
  EXPECT_EQ(popup_owner("app-x"), "app-x");
  EXPECT_EQ(popup_owner("app-x/3"), "app-x");
  EXPECT_EQ(popup_owner("app-x/3/7"), "app-x");
}

}  // namespace
}  // namespace velmora::platform
