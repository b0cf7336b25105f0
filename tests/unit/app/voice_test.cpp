#include "app/voice.h"
#include "velmora/config.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::app;

namespace {
Settings with_voice(std::string filtre, std::uint32_t niveau, std::string micro) {
  Settings s;
  s.voix = {std::move(filtre), niveau, std::move(micro)};
  return s;
}
}  // namespace

TEST(Voice, ConfigurationTextTable) {
  const std::string assets = "\"assets\":\"" + std::string(config::dist_url) + "/voix\"";
  struct {
    Settings settings;
    std::string json;
  } cases[] = {
      {with_voice("deepfilter", 70, ""), "{" + assets + R"(,"filtre":"deepfilter","micro":"","niveau":70})"},
      {with_voice("nvidia", 100, "Casque"), "{" + assets + R"(,"filtre":"nvidia","micro":"Casque","niveau":100})"},
      {with_voice("NVIDIA", 150, ""), "{" + assets + R"(,"filtre":"aucun","micro":"","niveau":100})"},
      {with_voice("", 0, "a\"b</script>"), "{" + assets + R"(,"filtre":"aucun","micro":"a\"b</script>","niveau":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_config_json(c.settings), c.json);
}

TEST(Voice, MicrophoneLabelIsCutAfter200Characters) {
  // One-, two-, three- and four-byte characters: the cut counts characters, never bytes.
  for (std::string_view ch : {"a", "é", "€", "😀"}) {
    std::string label, expected;
    for (int i = 0; i < 250; ++i) label += ch;
    for (int i = 0; i < 200; ++i) expected += ch;
    auto json = voice_config_json(with_voice("aucun", 1, label));
    EXPECT_NE(json.find("\"micro\":\"" + expected + "\",\"niveau\""), std::string::npos) << ch;
  }
}

TEST(Voice, InitAndPushScripts) {
  auto s = with_voice("deepfilter", 150, "");
  auto config = voice_config_json(s);
  EXPECT_EQ(voice_init_script(s, "/*filtre*/"), "window.__VELMORA_VOIX__ = " + config + ";\n/*filtre*/");
  EXPECT_EQ(voice_push_script(s), "window.__velmoraVoix && window.__velmoraVoix.config(" + config + ")");
}
