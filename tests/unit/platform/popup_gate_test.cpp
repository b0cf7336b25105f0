// Which new windows a page may open: one per user gesture, re-armed by the
// next input, within the bound of pop-ups open for its application window.
#include "platform/popup_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

TEST(PopupGate, OnePopUpPerGestureWithinTheBound) {
  // "i": an input on the view; "g<n>": a request from a user gesture with n
  // pop-ups open; "s<n>": a request without a gesture (a timer, a load).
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
  };
  for (const auto& c : cases) {
    PopupGate gate;
    std::vector<bool> admitted;
    for (const auto& step : c.steps) {
      if (step == "i")
        gate.input();
      else
        admitted.push_back(gate.admit(step[0] == 'g', std::stoul(step.substr(1))));
    }
    EXPECT_EQ(admitted, c.admitted) << c.what;
  }
}

TEST(PopupGate, PopUpsCountForTheirApplicationWindow) {
  EXPECT_EQ(popup_owner("app-x"), "app-x");
  EXPECT_EQ(popup_owner("app-x/3"), "app-x");
  EXPECT_EQ(popup_owner("app-x/3/7"), "app-x");
}

}  // namespace
}  // namespace velmora::platform
