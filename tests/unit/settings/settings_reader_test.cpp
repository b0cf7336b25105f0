#include "settings/settings.h"
#include "velmora/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace velmora;

namespace {

using Edit = std::function<void(Settings&)>;

Settings with(const Edit& edit) {
  Settings s;
  edit(s);
  return s;
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string error;  // empty: the text is accepted
  Edit expected = [](Settings&) {};
};

void check(const ReadCase& c, const Result<Settings>& got) {
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, with(c.expected));
  } else {
    ASSERT_FALSE(got.has_value()) << serialize_settings(*got);
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace

TEST(SettingsFromText, AcceptedForms) {
  const ReadCase cases[] = {
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"white space around", " \t\r\n{}\r\n\t ", ""},
      {"partial nested record keeps its other defaults", R"({"gpu":{"actif":true}})", "",
       [](Settings& s) { s.gpu.actif = true; }},
      {"empty nested records", R"({"gpu":{},"stockage":[],"voix":{}})", ""},
      {"empty programmes stay empty", R"({"gpu":{"programmes":[]}})", "", [](Settings& s) { s.gpu.programmes = {}; }},
      {"programmes kept as written", R"({"gpu":{"programmes":["b","","b"]}})", "",
       [](Settings& s) {
         s.gpu.programmes = {"b", "", "b"};
       }},
      {"niveau above 100 stays", R"({"voix":{"niveau":250}})", "", [](Settings& s) { s.voix.niveau = 250; }},
      {"integer limits",
       R"({"gpu":{"inactif_minutes":4294967295,"temperature_max":0},"stockage":{"quota_go":18446744073709551615}})", "",
       [](Settings& s) {
         s.gpu.inactif_minutes = 4294967295u;
         s.gpu.temperature_max = 0;
         s.stockage.quota_go = 18446744073709551615ull;
       }},
      {"unknown keys skipped at every level",
       R"({"inconnu":{"x":[1,-2.5e3,{"y":null}],"z":"\u00e9"},"voix":{"micro":"é","autre":true},"Hub_url":5})", "",
       [](Settings& s) { s.voix.micro = "é"; }},
      {"escapes in keys and values", R"({"hub\u005furl":"https://h\/\u00e9\ud83d\ude00"})", "",
       [](Settings& s) { s.hub_url = "https://h/é😀"; }},
      {"hub_url kept as typed", R"({"hub_url":"  http://x/// "})", "",
       [](Settings& s) { s.hub_url = "  http://x/// "; }},
      {"array form, partial", R"(["https://a.example",[true]])", "",
       [](Settings& s) {
         s.hub_url = "https://a.example";
         s.gpu.actif = true;
       }},
      {"array form, whole", R"(["h",[true,true,5,false,70,["a"],0],[true,"D",7],["nvidia",250,"Micro"],false,false])",
       "",
       [](Settings& s) {
         s.hub_url = "h";
         s.gpu = {true, true, 5, false, 70, {"a"}, 0};
         s.stockage = {true, "D", 7};
         s.voix = {"nvidia", 250, "Micro"};
         s.fermer_dans_la_barre = false;
         s.notifications_windows = false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, settings_from_text(c.text));
  }
}

// The value of an unknown key is skipped but must still be JSON.
TEST(SettingsFromText, SkippedValuesFollowTheJsonGrammar) {
  const std::string samples[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "12",
      "-3.25e+10",
      "1E-2",
      "\"a\\u00e9\\n\"",
      "[]",
      "{}",
      "[1,[2,{\"a\":[]}]]",
      "{\"a\":{\"b\":null},\"c\":[true]}",
      "nul",
      "tru",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "1e+",
      "+1",
      "0x10",
      "\"a",
      "\"\\x\"",
      "\"\\u12\"",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{1:2}",
      "{\"a\" 1}",
      "[",
      "{",
      "]",
      "'a'",
      "NaN",
      "Infinity",
      "\"\xff\"",
      "\"\\ud800\"",
      "\"\x01\"",
  };
  for (const auto& sample : samples) {
    const bool json = Json::accept(sample);
    auto got = settings_from_text("{\"inconnu\":" + sample + ",\"voix\":{\"niveau\":1}}");
    EXPECT_EQ(got.has_value(), json) << sample << (got ? "" : " -> " + got.error());
    if (got) {
      EXPECT_EQ(got->voix.niveau, 1u);
    }
  }
}

TEST(SettingsFromText, RefusedBeforeTheValueIsRead) {
  const ReadCase cases[] = {
      // A repeated key, known or not, at any level; escapes are decoded first.
      {"duplicate record", R"({"gpu":{},"gpu":{}})", "duplicate field `gpu`"},
      {"duplicate nested field", R"({"gpu":{"actif":true, "actif" :false}})", "duplicate field `actif`"},
      {"duplicate through an escape", R"({"voix":{"micro":"a","\u006dicro":"b"}})", "duplicate field `micro`"},
      {"duplicate unknown key", R"({"x":1,"x":2})", "duplicate field `x`"},
      {"duplicate inside a skipped value", R"({"x":[{"a":1},{"a":1,"a":1}]})", "duplicate field `a`"},
      // nlohmann's reader would skip it silently.
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark before the JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, settings_from_text(c.text));
  }
  // The same keys in sibling objects are no repetition.
  EXPECT_TRUE(settings_from_text(R"({"gpu":{"actif":true},"stockage":{"actif":true},"x":[{"a":1},{"a":1}]})"));
}

// Text that is not one JSON value: the reader's own message, whatever its wording.
TEST(SettingsFromText, NotJson) {
  const std::string texts[] = {
      "",
      "\f{}",                        // only space, tab, CR and LF are white space
      "{} x",                        // text after the value
      "{}{}",                        // a second value
      R"({"gpu":{"actif":true},})",  // trailing comma
      R"(["https://a.example",])",
      R"({"gpu":{"actif":tru}})",
      R"({"gpu" 1})",
      R"({"gpu":{})",
      "{1:2}",
      R"({"stockage":{"quota_go":01}})",
      R"({"stockage":{"quota_go":1.}})",
      R"({"stockage":{"quota_go":1e400}})",  // beyond the double range
      "{\"hub_url\":\"\x01\"}",
      "{\"hub_url\":\"\xff\"}",
      R"({"hub_url":"\ud800"})",
      R"({"hub_url":"a)",
  };
  for (const auto& text : texts) {
    auto got = settings_from_text(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_FALSE(got.error().empty()) << text;
  }
}

// Nesting is bounded before anything recurses over it; the file's top object
// counts as one level.
TEST(SettingsFromText, NestingIsBounded) {
  auto nested = [](int levels) {
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + R"(,"voix":{"niveau":1}})";
  };
  auto at_limit = settings_from_text(nested(json_max_depth));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->voix.niveau, 1u);
  for (int levels : {json_max_depth + 1, 200'000}) {
    auto past = settings_from_text(nested(levels));
    ASSERT_FALSE(past.has_value()) << levels;
    EXPECT_EQ(past.error(), "nesting deeper than 512 levels");
  }
}

// The page's argument and the file are read by the same value reader: one
// wording, no position, keys met in byte order.
TEST(SettingsReaders, RefusedWithTheValueReadersText) {
  const ReadCase cases[] = {
      // Wrong kinds of value, described as found.
      {"null record", "null", "invalid type: null, expected struct Settings"},
      {"string record", R"("x")", R"(invalid type: string "x", expected struct Settings)"},
      {"null nested record", R"({"gpu":null})", "invalid type: null, expected struct GpuSettings"},
      {"number for a nested record", R"({"voix":3})", "invalid type: integer `3`, expected struct VoixSettings"},
      {"float for a nested record", R"({"stockage":1.5})",
       "invalid type: floating point `1.5`, expected struct StorageSettings"},
      {"number for a text", R"({"hub_url":5})", "invalid type: integer `5`, expected a string"},
      {"boolean for a text", R"({"hub_url":true})", "invalid type: boolean `true`, expected a string"},
      {"sequence for a text", R"({"voix":{"micro":["m"]}})", "invalid type: sequence, expected a string"},
      {"text for a boolean", R"({"fermer_dans_la_barre":"oui"})", R"(invalid type: string "oui", expected a boolean)"},
      {"number for a boolean", R"({"gpu":{"actif":1}})", "invalid type: integer `1`, expected a boolean"},
      {"map for a boolean", R"({"gpu":{"actif":{}}})", "invalid type: map, expected a boolean"},
      {"text for a list", R"({"gpu":{"programmes":"a"}})", R"(invalid type: string "a", expected a sequence)"},
      {"map for a list", R"({"gpu":{"programmes":{}}})", "invalid type: map, expected a sequence"},
      {"number in the list", R"({"gpu":{"programmes":["a",1]}})", "invalid type: integer `1`, expected a string"},
      {"null in the list", R"({"gpu":{"programmes":[null]}})", "invalid type: null, expected a string"},
      {"text for a number", R"({"stockage":{"quota_go":"12"}})", R"(invalid type: string "12", expected u64)"},
      {"found text is debug-escaped", R"({"voix":{"niveau":"a\"b\\c\n\t\u0001\u0085é"}})",
       R"(invalid type: string "a\"b\\c\n\t\u{1}\u{85}é", expected u32)"},
      // Whole numbers only, within the field's width.
      {"negative u32", R"({"gpu":{"inactif_minutes":-5}})", "invalid value: integer `-5`, expected u32"},
      {"u32 too large", R"({"gpu":{"inactif_minutes":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"fraction", R"({"gpu":{"inactif_minutes":1.5}})", "invalid type: floating point `1.5`, expected u32"},
      {"whole-valued float", R"({"gpu":{"reserve_vram_mo":1.0}})", "invalid type: floating point `1.0`, expected u32"},
      {"exponent", R"({"gpu":{"inactif_minutes":1e3}})", "invalid type: floating point `1000.0`, expected u32"},
      {"negative u64", R"({"stockage":{"quota_go":-1}})", "invalid value: integer `-1`, expected u64"},
      {"beyond u64", R"({"stockage":{"quota_go":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"small fraction", R"({"stockage":{"quota_go":0.000001}})", "invalid type: floating point `1e-6`, expected u64"},
      // Array form.
      {"array too long", R"(["https://a.example",[],[],[],true,true,1])",
       "invalid length 7, expected fewer elements in array"},
      {"nested array too long", R"({"voix":["a",1,"m",2]})", "invalid length 4, expected fewer elements in array"},
      {"element error before the length", R"({"voix":["a","x","m",2]})", R"(invalid type: string "x", expected u32)"},
      {"wrong kind in the array", R"({"stockage":[1]})", "invalid type: integer `1`, expected a boolean"},
      // Keys in byte order: "gpu" before "voix", "filtre" before "niveau".
      {"first faulty key in byte order", R"({"voix":{"niveau":-1},"gpu":{"actif":"x"}})",
       R"(invalid type: string "x", expected a boolean)"},
      {"byte order inside a record", R"({"voix":{"niveau":"x","filtre":1}})",
       "invalid type: integer `1`, expected a string"},
      {"position is not part of the text", "{\n  \"gpu\": {\n    \"actif\": 3\n  }\n}",
       "invalid type: integer `3`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, settings_from_text(c.text));
    check(c, settings_from_value(Json::parse(c.text)));
  }
}

TEST(SettingsFromValue, AcceptedForms) {
  const ReadCase cases[] = {
      {"object, partial", R"({"gpu":{"actif":true},"x":[1]})", "", [](Settings& s) { s.gpu.actif = true; }},
      {"array, partial", R"(["https://a.example",{"programmes":[]}])", "",
       [](Settings& s) {
         s.hub_url = "https://a.example";
         s.gpu.programmes = {};
       }},
      {"empty array", "[]", ""},
      {"limits", R"({"voix":{"niveau":4294967295},"stockage":{"quota_go":18446744073709551615}})", "",
       [](Settings& s) {
         s.voix.niveau = 4294967295u;
         s.stockage.quota_go = 18446744073709551615ull;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, settings_from_value(Json::parse(c.text)));
  }
}

TEST(SettingsFromValue, ProgrammaticNumbersAreAccepted) {
  Json v = {{"voix", {{"niveau", 5}}}, {"stockage", {{"quota_go", 7u}}}};  // signed and unsigned ints
  auto got = settings_from_value(v);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->voix.niveau, 5u);
  EXPECT_EQ(got->stockage.quota_go, 7u);
}

TEST(NormalizeHubUrl, Table) {
  const std::string builtin = config::builtin_hub_url;
  const struct {
    std::string in, out;
  } cases[] = {
      {"https://hub.example.org", "https://hub.example.org"},
      {"  https://hub.example.org/chemin///  ", "https://hub.example.org/chemin"},
      {"\u00a0\thttps://h.example:8443/p?q=1\u3000\n", "https://h.example:8443/p?q=1"},
      {"https://h.example/ /", "https://h.example/ "},
      {"http://hub.example.org", builtin},
      {"HTTPS://hub.example.org", builtin},
      {"Https://hub.example.org", builtin},
      {"", builtin},
      {"   ", builtin},
      {"https://", builtin},
      {"https:///////", builtin},
      {"hub.example.org", builtin},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_hub_url(c.in), c.out) << '"' << c.in << '"';
}

TEST(NormalizeHubUrl, BuiltInAddressHasTheFixedForm) {
  const std::string builtin = config::builtin_hub_url;
  EXPECT_EQ(builtin.size(), 25u);
  EXPECT_TRUE(builtin.starts_with("https://"));
  EXPECT_EQ(builtin.find('/', 8), std::string::npos);
  EXPECT_EQ(Settings{}.hub_url, builtin);
  EXPECT_EQ(normalize_hub_url(builtin), builtin);
}
