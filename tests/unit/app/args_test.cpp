#include "app/args.h"

#include <gtest/gtest.h>

using namespace velmora::app;

TEST(Arguments, CacheAndAppliTable) {
  struct Case {
    std::vector<std::string> args;
    bool cache;
    std::optional<std::string> appli;
  } cases[] = {
      {{"velmora-launcher"}, false, std::nullopt},
      {{"velmora-launcher", "--cache"}, true, std::nullopt},
      {{"velmora-launcher", "--appli", "notes", "--cache"}, true, "notes"},
      {{"velmora-launcher", "--appli"}, false, std::nullopt},
      {{"velmora-launcher", "--cache", "--appli"}, true, std::nullopt},
      {{"velmora-launcher", "--appli", "Mon Appli!"}, false, "MonAppli"},
      {{"velmora-launcher", "--appli", "été"}, false, "t"},
      {{"velmora-launcher", "--appli", "!!!"}, false, ""},
      {{"velmora-launcher", "--appli", "a", "--appli", "b"}, false, "a"},
      {{"velmora-launcher", "--appli", "--cache"}, true, "--cache"},
      {{"velmora-launcher", "--Cache", "-cache", "--cache "}, false, std::nullopt},
      {{"--cache"}, true, std::nullopt},
      {{"velmora-launcher", "--APPLI", "x"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(has_cache_flag(c.args), c.cache);
    EXPECT_EQ(appli_argument(c.args), c.appli);
  }
}

TEST(Arguments, AppliIdKeepsAtMostFortyCharacters) {
  EXPECT_EQ(appli_argument({"velmora-launcher", "--appli", std::string(50, 'a') + "b"}), std::string(40, 'a'));
  EXPECT_EQ(appli_argument({"velmora-launcher", "--appli", "a-b_c.d/e"}), "a-bcde");
}
