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
      {"a repeated unknown key is no duplicate", R"({"x":1,"x":2})", ""},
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

TEST(SettingsFromText, IgnoredValuesMayNestDeeply) {
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"voix":{"niveau":1}})";
  auto got = settings_from_text(deep);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->voix.niveau, 1u);
}

// The value of an unknown key is skipped but must still be JSON: checked
// against nlohmann's own validator on well- and ill-formed samples.
TEST(SettingsFromText, SkippedValuesFollowTheJsonGrammar) {
  const std::string samples[] = {
      "null", "true", "false", "0", "-0", "12", "-3.25e+10", "1E-2", "\"a\\u00e9\\n\"", "[]", "{}",
      "[1,[2,{\"a\":[]}]]", "{\"a\":{\"b\":null},\"c\":[true]}",
      "nul", "tru", "01", "1.", ".5", "-", "1e", "1e+", "+1", "0x10", "\"a", "\"\\x\"", "\"\\u12\"",
      "[1,]", "[,1]", "[1 2]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{1:2}", "{\"a\" 1}", "[", "{", "]",
      "'a'", "NaN", "Infinity",
  };
  for (const auto& sample : samples) {
    const bool json = Json::accept(sample);
    auto got = settings_from_text("{\"inconnu\":" + sample + ",\"voix\":{\"niveau\":1}}");
    EXPECT_EQ(got.has_value(), json) << sample << (got ? "" : " -> " + got.error());
    if (got) EXPECT_EQ(got->voix.niveau, 1u);
  }
}

TEST(SettingsFromText, RefusedWithTheReadersText) {
  const ReadCase cases[] = {
      // Wrong kinds of value, described as found.
      {"null record", "null", "invalid type: null, expected struct Settings at line 1 column 4"},
      {"string record", R"("x")", R"(invalid type: string "x", expected struct Settings at line 1 column 3)"},
      {"null nested record", R"({"gpu":null})", "invalid type: null, expected struct GpuSettings at line 1 column 11"},
      {"number for a nested record", R"({"voix":3})",
       "invalid type: integer `3`, expected struct VoixSettings at line 1 column 9"},
      {"number for a text", R"({"hub_url":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"boolean for a text", R"({"hub_url":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {"sequence for a text", R"({"voix":{"micro":["m"]}})",
       "invalid type: sequence, expected a string at line 1 column 17"},
      {"text for a boolean", R"({"fermer_dans_la_barre":"oui"})",
       R"(invalid type: string "oui", expected a boolean at line 1 column 29)"},
      {"number for a boolean", R"({"gpu":{"actif":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 17"},
      {"map for a boolean", R"({"gpu":{"actif":{}}})", "invalid type: map, expected a boolean at line 1 column 16"},
      {"text for a list", R"({"gpu":{"programmes":"a"}})",
       R"(invalid type: string "a", expected a sequence at line 1 column 24)"},
      {"number in the list", R"({"gpu":{"programmes":["a",1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 27"},
      {"text for a number", R"({"stockage":{"quota_go":"12"}})",
       R"(invalid type: string "12", expected u64 at line 1 column 28)"},
      {"found text is debug-escaped", R"({"voix":{"niveau":"a\"b\\c\n\t\u0001\u0085é"}})",
       R"(invalid type: string "a\"b\\c\n\t\u{1}\u{85}é", expected u32 at line 1 column 45)"},
      // Whole numbers only, within the field's width.
      {"negative u32", R"({"gpu":{"inactif_minutes":-5}})",
       "invalid value: integer `-5`, expected u32 at line 1 column 28"},
      {"u32 too large", R"({"gpu":{"inactif_minutes":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {"fraction", R"({"gpu":{"inactif_minutes":1.5}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 29"},
      {"exponent", R"({"gpu":{"inactif_minutes":1e3}})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 29"},
      {"minus zero", R"({"gpu":{"inactif_minutes":-0}})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 28"},
      {"negative u64", R"({"stockage":{"quota_go":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {"beyond u64", R"({"stockage":{"quota_go":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 44"},
      {"small fraction", R"({"stockage":{"quota_go":0.000001}})",
       "invalid type: floating point `1e-6`, expected u64 at line 1 column 32"},
      {"beyond the double range", R"({"stockage":{"quota_go":1e400}})", "number out of range at line 1 column 29"},
      {"leading zero", R"({"stockage":{"quota_go":01}})", "invalid number at line 1 column 26"},
      {"fraction without digits", R"({"stockage":{"quota_go":1.}})", "invalid number at line 1 column 27"},
      // Array form.
      {"array too long", R"(["https://a.example",[],[],[],true,true,1])", "trailing characters at line 1 column 41"},
      {"nested array too long", R"({"voix":["a",1,"m",2]})", "trailing characters at line 1 column 20"},
      {"trailing comma in the array", R"(["https://a.example",])", "trailing comma at line 1 column 22"},
      {"wrong kind in the array", R"({"stockage":[1]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      // Repeated keys.
      {"duplicate record", R"({"gpu":{},"gpu":{}})", "duplicate field `gpu` at line 1 column 15"},
      {"duplicate nested field", R"({"gpu":{"actif":true, "actif" :false}})",
       "duplicate field `actif` at line 1 column 30"},
      {"duplicate through an escape", R"({"voix":{"micro":"a","\u006dicro":"b"}})",
       "duplicate field `micro` at line 1 column 33"},
      // Not JSON, or more than one value.
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"form feed is no white space", "\f{}", "expected value at line 1 column 1"},
      {"text after the value", "{} x", "trailing characters at line 1 column 4"},
      {"second value", "{}{}", "trailing characters at line 1 column 3"},
      {"trailing comma in the object", R"({"gpu":{"actif":true},})", "trailing comma at line 1 column 23"},
      {"bad literal", R"({"gpu":{"actif":tru}})", "expected ident at line 1 column 20"},
      {"missing colon", R"({"gpu" 1})", "expected `:` at line 1 column 8"},
      {"unclosed object", R"({"gpu":{})", "EOF while parsing an object at line 1 column 9"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"malformed unknown value", R"({"inconnu":[1,],"voix":{}})", "expected value at line 1 column 15"},
      {"control character in a text", "{\"hub_url\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"invalid UTF-8", "{\"hub_url\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
      {"lone surrogate", R"({"hub_url":"\ud800"})", "unexpected end of hex escape at line 1 column 19"},
      {"unclosed text", R"({"hub_url":"a)", "EOF while parsing a string at line 1 column 13"},
      {"position on a later line", "{\n  \"gpu\": {\n    \"actif\": 3\n  }\n}",
       "invalid type: integer `3`, expected a boolean at line 3 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, settings_from_text(c.text));
  }
}

TEST(SettingsFromValue, SameRulesWithoutPositions) {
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
      {"null record", "null", "invalid type: null, expected struct Settings"},
      {"number for a nested record", R"({"stockage":1.5})",
       "invalid type: floating point `1.5`, expected struct StorageSettings"},
      {"negative", R"({"voix":{"niveau":-1}})", "invalid value: integer `-1`, expected u32"},
      {"too large", R"({"gpu":{"reserve_vram_mo":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {"whole-valued float", R"({"gpu":{"reserve_vram_mo":1.0}})", "invalid type: floating point `1.0`, expected u32"},
      {"beyond u64", R"({"stockage":{"quota_go":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"list element", R"({"gpu":{"programmes":[null]}})", "invalid type: null, expected a string"},
      {"list itself", R"({"gpu":{"programmes":{}}})", "invalid type: map, expected a sequence"},
      {"array too long", R"(["h",[],[],[],true,true,false])", "invalid length 7, expected fewer elements in array"},
      {"nested array too long", R"({"voix":["a",1,"m",2]})", "invalid length 4, expected fewer elements in array"},
      {"element error before the length", R"({"voix":["a","x","m",2]})", R"(invalid type: string "x", expected u32)"},
      // Keys are visited in byte order: "gpu" before "voix", "filtre" before "niveau".
      {"first faulty key in byte order", R"({"voix":{"niveau":-1},"gpu":{"actif":"x"}})",
       R"(invalid type: string "x", expected a boolean)"},
      {"byte order inside a record", R"({"voix":{"niveau":"x","filtre":1}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, settings_from_value(Json::parse(c.text)));
  }
  // The text reader meets the keys in the order written.
  EXPECT_EQ(settings_from_text(R"({"voix":{"niveau":-1},"gpu":{"actif":"x"}})").error(),
            "invalid value: integer `-1`, expected u32 at line 1 column 20");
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
