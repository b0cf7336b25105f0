/*
 * Checks parse_hub_config, which turns the hub's JSON into a HubConfig holding an LLM model list,
 * an image model list and an offer_received flag. The tests pin that entries keep the hub's order
 * and duplicates, that a missing or ill-typed field falls back to a default, and that an element
 * unusable as a whole is dropped. A "gpu" object, even with unusable lists, counts as an offer
 * received, which an empty HubConfig does not.
 */
#include "hub/config.h"

#include <gtest/gtest.h>

namespace velmora::hub {
namespace {

// Parses the text first, so each test can write the hub's message as a raw JSON literal.
HubConfig parse(const char* text) { return parse_hub_config(Json::parse(text)); }

TEST(HubConfigParse, WellFormedEntriesKeepTheHubsOrder) {
  auto config = parse(R"({"gpu": {
      "modeles_llm": [{"nom": "b", "taille": 5}, {"nom": "a"}, {"nom": "b", "taille": 7}],
      "modeles_image": [{"chemin": "x/y.safetensors", "taille": 9, "vram_min_mo": 4096, "type": "video"},
                        {"chemin": "z", "vram_min_mo": 0, "type": "image"}]},
      "autre": 1})");
  // Duplicate names are kept in place, and the missing "taille" of "a" becomes 0.
  EXPECT_EQ(config.modeles_llm, (std::vector<LlmModel>{{"b", 5}, {"a", 0}, {"b", 7}}));
  ASSERT_EQ(config.modeles_image.size(), 2u);
  // The last field is true only for the type "video"; "image" gives false.
  EXPECT_EQ(config.modeles_image[0], (ImageModel{"x/y.safetensors", 9, 4096, true}));
  EXPECT_EQ(config.modeles_image[1], (ImageModel{"z", 0, 0, false}))
      << "vram_min_mo 0 is present, unlike a missing one";
}

// Any top-level shape that is not an object with a "gpu" object must equal a default HubConfig,
// including offer_received false.
TEST(HubConfigParse, UnusableShapesGiveEmptyLists) {
  // Without a "gpu" object nothing was offered; with one, an offer of nothing.
  for (const char* text : {"null", "[]", R"("gpu")", R"({})", R"({"gpu": []})", R"({"gpu": null})"}) {
    EXPECT_EQ(parse(text), HubConfig{}) << text;
  }
  // A "gpu" object whose lists are missing or not arrays still sets offer_received, with both
  // lists empty.
  HubConfig nothing_offered;
  nothing_offered.offer_received = true;
  for (const char* text :
       {R"({"gpu": {}})", R"({"gpu": {"modeles_llm": {}}})", R"({"gpu": {"modeles_llm": "a", "modeles_image": 3}})"}) {
    EXPECT_EQ(parse(text), nothing_offered) << text;
  }
  EXPECT_TRUE(parse(R"({"gpu": {"modeles_llm": [{"nom": "a"}]}})").offer_received);
}

// Elements that are not objects, or whose name or path is missing or not a string, are skipped;
// other bad fields take their default.
TEST(HubConfigParse, BadElementsAreSkippedAndBadValuesDefault) {
  auto config = parse(R"({"gpu": {
      "modeles_llm": [{"nom": 3}, "x", {"taille": 1}, {"nom": "ok", "taille": -1}, {"nom": "f", "taille": 1.5},
                      {"nom": "t", "taille": "12"}, {"nom": "big", "taille": 18446744073709551615}],
      "modeles_image": [{"chemin": 1}, {"chemin": "a", "type": "VIDEO", "vram_min_mo": -2},
                        {"chemin": "b", "type": 1, "taille": 2.0}]}})");
  // "taille" must be a non-negative integer: -1, 1.5 and "12" each give 0, while the largest
  // unsigned 64-bit value survives whole.
  EXPECT_EQ(config.modeles_llm,
            (std::vector<LlmModel>{{"ok", 0}, {"f", 0}, {"t", 0}, {"big", 18446744073709551615ull}}));
  ASSERT_EQ(config.modeles_image.size(), 2u);
  // "VIDEO" is not "video", since the type match is case-sensitive, and a negative vram_min_mo
  // becomes absent rather than 0.
  EXPECT_EQ(config.modeles_image[0], (ImageModel{"a", 0, std::nullopt, false}));
  // 2.0 is a JSON float, so "taille" falls back to 0 just as 1.5 does.
  EXPECT_EQ(config.modeles_image[1], (ImageModel{"b", 0, std::nullopt, false}));
}

}  // namespace
}  // namespace velmora::hub
