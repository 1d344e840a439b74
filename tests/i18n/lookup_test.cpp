// Language choice, table building, lookup and placeholder filling.
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "logging/log.h"
#include "support/test_support.h"

namespace {

using logging::Level;

TEST(NormalizeLocale, CutsTrimsLowersAndDashes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"de_DE.UTF-8", "de-de"},  {"zh_TW", "zh-tw"},        {"es-419", "es-419"},
      {"sr_RS@latin", "sr-rs"},  {"  en_GB  ", "en-gb"},    {"ca_ES.UTF-8@valencia", "ca-es"},
      {"C", "c"},                {"POSIX", "posix"},        {"C.UTF-8", "c"},
      {"zh-Hant-TW", "zh-hant-tw"}, {".UTF-8", ""},         {"", ""},
      {" \t\n", ""},             {"de DE", "de de"},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::normalize_locale(c.in), c.out) << '"' << c.in << '"';
}

TEST(LocaleCandidates, LongestPrefixFirst) {
  using V = std::vector<std::string>;
  EXPECT_EQ(i18n::locale_candidates("zh-hant-tw"), (V{"zh-hant-tw", "zh-hant", "zh"}));
  EXPECT_EQ(i18n::locale_candidates("de-de"), (V{"de-de", "de"}));
  EXPECT_EQ(i18n::locale_candidates("pl"), (V{"pl"}));
}

TEST(LocaleScript, FirstFourLetterSubtag) {
  EXPECT_EQ(i18n::locale_script("zh-hant-tw"), "hant");
  EXPECT_EQ(i18n::locale_script("sr-latn"), "latn");
  EXPECT_EQ(i18n::locale_script("de-de"), std::nullopt);
  EXPECT_EQ(i18n::locale_script("es-419"), std::nullopt);
  EXPECT_EQ(i18n::locale_script("en-1994"), std::nullopt);  // four characters, not letters
  EXPECT_EQ(i18n::locale_script("x-abcde"), std::nullopt);
}

// The compiled-in catalogues: which one a request chooses, told by the text of
// tray.quit, which every catalogue translates differently.
TEST(BuildTable, ChoosesTheLanguageForARequest) {
  const std::string en = "Quit Korvane", de = "Korvane beenden", es = "Salir de Korvane",
                    zh_cn = "\u9000\u51fa Korvane", zh_tw = "\u7d50\u675f Korvane",
                    hu = "Kil\u00e9p\u00e9s a Korvane-b\u00f3l", bg = "\u0418\u0437\u0445\u043e\u0434 \u043e\u0442 Korvane";
  struct Case {
    std::optional<std::string> request;
    std::string quit;
  } cases[] = {
      {"de_DE.UTF-8", de},
      {"de", de},
      {"es_MX", es},        // fallback on the primary subtag es
      {"es-419", es},
      {"pt_BR", en},
      {"en_GB", en},
      {"en", en},           // English is the base, never a candidate
      {"C", en},
      {"C.UTF-8", en},
      {"POSIX", en},
      {"zh_CN", zh_cn},
      {"zh_TW", zh_tw},
      {"zh-Hant-TW", zh_cn},  // no code has a script subtag: the first zh code wins
      {"zh_HK", zh_cn},
      {"hu_HU@euro", hu},
      {"bg_BG.UTF-8", bg},
      {"xx", en},
      {"", en},
      {std::nullopt, en},
  };
  for (const auto& c : cases) {
    logging::testing::Capture cap;
    auto table = i18n::build_table(c.request, i18n::languages());
    EXPECT_EQ(table["tray.quit"], c.quit) << (c.request ? *c.request : "(none)");
    EXPECT_EQ(table.size(), 99u);  // every English key
    // No catalogue is broken and no match is not an error: nothing is logged.
    EXPECT_TRUE(cap.records().empty()) << cap.records().front().message;
  }
}

TEST(BuildTable, PartialCatalogueFallsBackToEnglishPerKey) {
  auto table = i18n::build_table("pl", i18n::languages());
  EXPECT_EQ(table["tray.quit"], "Zako\u0144cz Korvane");
  EXPECT_EQ(table["tray.open_dashboard"], "Open Dashboard");
  EXPECT_EQ(table["common.cancel"], "Anuluj");
  EXPECT_EQ(table["common.later"], "Later");
}

// A small language table of our own, for the rules themselves.
std::vector<i18n::Language> langs(std::initializer_list<std::pair<const char*, const char*>> entries) {
  std::vector<i18n::Language> out;
  for (const auto& [code, text] : entries) out.push_back({code, text});
  return out;
}

constexpr const char* kEn = R"({"a": {"x": "en-x", "y": "en-y", "deep": {"z": "en-z"}}, "b": {"w": "en-w"}})";

std::string chosen(std::optional<std::string_view> request, const std::vector<i18n::Language>& table) {
  return i18n::build_table(request, table)["a.x"];
}

TEST(BuildTable, OverlayTakesOnlyNonEmptyTextsForEnglishKeys) {
  auto table = langs({{"en", kEn},
                      {"fr", R"({"a": {"x": "", "y": "fr-y", "extra": "fr-extra", "deep": {"z": "fr-z"}},
                                 "b": {"w": 5, "v": "fr-v"}, "top": "fr-top"})"}});
  i18n::Table expected = {{"a.x", "en-x"}, {"a.y", "fr-y"}, {"a.deep.z", "fr-z"}, {"b.w", "en-w"}};
  EXPECT_EQ(i18n::build_table("fr", table), expected);
}

TEST(BuildTable, ExactMatchOnTheLongestCandidateBeatsTableOrder) {
  auto table = langs({{"en", kEn},
                      {"pt-BR", R"({"a": {"x": "pt-br"}})"},
                      {"pt-PT", R"({"a": {"x": "pt-pt"}})"},
                      {"zh-Hant", R"({"a": {"x": "zh-hant"}})"},
                      {"zh-Hant-TW", R"({"a": {"x": "zh-hant-tw"}})"}});
  EXPECT_EQ(chosen("pt_PT.UTF-8", table), "pt-pt");
  EXPECT_EQ(chosen("pt-BR", table), "pt-br");
  EXPECT_EQ(chosen("pt", table), "pt-br");      // fallback: first code with primary pt
  EXPECT_EQ(chosen("pt_AO", table), "pt-br");
  EXPECT_EQ(chosen("zh_Hant_TW", table), "zh-hant-tw");
  EXPECT_EQ(chosen("zh-Hant-HK", table), "zh-hant");  // exact on the shorter candidate zh-hant
}

TEST(BuildTable, FallbackComparesScriptsWhenBothHaveOne) {
  auto table = langs({{"en", kEn},
                      {"sr-Latn", R"({"a": {"x": "sr-latn"}})"},
                      {"sr-Cyrl", R"({"a": {"x": "sr-cyrl"}})"},
                      {"uz", R"({"a": {"x": "uz"}})"}});
  EXPECT_EQ(chosen("sr-RS-Cyrl", table), "sr-cyrl");  // no exact match; script cyrl skips sr-Latn
  EXPECT_EQ(chosen("sr_RS", table), "sr-latn");       // no script asked: the first sr code
  EXPECT_EQ(chosen("uz-Arab-AF", table), "uz");       // the code has no script: no comparison
  EXPECT_EQ(chosen("sr-Grek", table), "en-x");        // scripts differ everywhere: English
}

TEST(BuildTable, BrokenCataloguesAreLoggedAndContributeNothing) {
  {
    logging::testing::Capture cap;
    auto table = langs({{"en", kEn}, {"fr", R"({"a": {"x": "fr-x",}})"}});
    EXPECT_EQ(chosen("fr", table), "en-x");
    auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "korvane_desktop::i18n");
    EXPECT_EQ(records[0].message, "failed to parse embedded translation: trailing comma at line 1 column 20");
  }
  {
    logging::testing::Capture cap;
    auto table = langs({{"en", ""}, {"fr", R"({"a": {"x": "fr-x"}})"}});
    EXPECT_TRUE(i18n::build_table("fr", table).empty());  // nothing to overlay onto
    EXPECT_TRUE(cap.contains(Level::Warn, "failed to parse embedded translation: EOF while parsing a value"));
  }
  // Without an English entry there is no base either.
  EXPECT_TRUE(i18n::build_table("fr", langs({{"fr", R"({"a": {"x": "fr-x"}})"}})).empty());
}

TEST(Flatten, DottedKeysForStringsOnly) {
  i18n::Table table;
  auto doc = json::parse(R"({"s": {"k": "v", "n": {"m": "deep"}, "num": 1, "arr": ["x"], "nul": null},
                            "top": "t", "": {"e": "empty-name"}})");
  ASSERT_TRUE(doc);
  i18n::flatten("", *doc, table);
  // A member with an empty name adds nothing to the key when the prefix is empty.
  i18n::Table expected = {{"s.k", "v"}, {"s.n.m", "deep"}, {"top", "t"}, {"e", "empty-name"}};
  EXPECT_EQ(table, expected);

  i18n::Table prefixed;
  i18n::flatten("pre", json::Value("text"), prefixed);
  EXPECT_EQ(prefixed, (i18n::Table{{"pre", "text"}}));
}

TEST(Lookup, MissingKeyIsReturnedAndWarnedEveryTime) {
  logging::testing::Capture cap;
  EXPECT_EQ(i18n::t("no.such.key"), "no.such.key");
  EXPECT_EQ(i18n::t("no.such.key"), "no.such.key");
  EXPECT_EQ(i18n::t_with("no.{such}", {{"such", "x"}}), "no.x");
  EXPECT_EQ(cap.count(Level::Warn, "missing translation key: no.such.key"), 2u);
  EXPECT_EQ(cap.count(Level::Warn, "missing translation key: no.{such}"), 1u);
  for (const auto& record : cap.records()) EXPECT_EQ(record.target, "korvane_desktop::i18n");
}

TEST(FillPlaceholders, OneLeftToRightScan) {
  using Args = std::vector<i18n::Arg>;
  struct Case {
    std::string text;
    Args args;
    std::string out;
  } cases[] = {
      {"Port: {port}", {{"port", "6052"}}, "Port: 6052"},
      {"{component} {installed} is the latest version.", {{"component", "Korvane"}},
       "Korvane {installed} is the latest version."},
      {"no placeholders", {{"x", "1"}}, "no placeholders"},
      {"open {brace and more", {{"brace and more", "no"}}, "open {brace and more"},
      {"{a} then {b", {{"a", "1"}, {"b", "2"}}, "1 then {b"},
      {"{a}{a}", {{"a", "1"}, {"a", "2"}}, "11"},                     // the first pair wins
      {"v{version}.", {{"version", "{version}"}}, "v{version}."},     // values are not rescanned
      {"{x}", {{"x", "{y}"}, {"y", "no"}}, "{y}"},
      {"{a{b}c}", {{"a{b", "N"}, {"b", "no"}}, "Nc}"},               // the name runs to the first "}"
      {"close} first {a}", {{"a", "1"}}, "close} first 1"},
      {"{}", {{"", "empty"}}, "empty"},
      {"{unknown} stays", {}, "{unknown} stays"},
      {"caf\u00e9 {n}\u2026", {{"n", "\u00e9"}}, "caf\u00e9 \u00e9\u2026"},
      {"", {{"a", "1"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::fill_placeholders(c.text, c.args), c.out) << c.text;
}

// The only test that goes through the environment: the table is built once per
// process, so each case runs the lookup in a process of its own.
TEST(LanguageFromEnvironment, ChosenOnceFromTheVariableOrTheLocale) {
  struct Run {
    std::vector<std::pair<std::string, std::string>> env;  // set (others of the four unset)
    std::vector<std::string> args;
    std::vector<std::string> out;
  } runs[] = {
      // The variable overrides the locale; pl translates tray.quit only.
      {{{"KORVANE_DESKTOP_LANGUAGE", "pl"}, {"LC_ALL", "de_DE.UTF-8"}},
       {"tray.quit", "tray.open_dashboard"},
       {"Zako\u0144cz Korvane", "Open Dashboard"}},
      // An empty variable counts as unset: LC_ALL decides, before LC_MESSAGES and LANG.
      {{{"KORVANE_DESKTOP_LANGUAGE", ""}, {"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "pl_PL"}},
       {"tray.quit"},
       {"Korvane beenden"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "it_IT.UTF-8"}, {"LANG", "pl_PL"}}, {"tray.quit"}, {"Esci da Korvane"}},
      {{{"LANG", "zh_TW.UTF-8"}}, {"tray.quit"}, {"\u7d50\u675f Korvane"}},
      {{{"KORVANE_DESKTOP_LANGUAGE", "zh_CN"}}, {"tray.quit"}, {"\u9000\u51fa Korvane"}},
      // Nothing set at all: English.
      {{}, {"tray.quit", "tray.port?port=6052", "update.latest?component=Korvane"},
       {"Quit Korvane", "Port: 6052", "Korvane {installed} is the latest version."}},
      // Later changes to the environment have no effect on a built table.
      {{{"LANG", "C"}},
       {"tray.quit", "set:KORVANE_DESKTOP_LANGUAGE=de", "tray.quit"},
       {"Quit Korvane", "Quit Korvane"}},
      {{{"KORVANE_DESKTOP_LANGUAGE", "de"}}, {"tray.port?port=6052"}, {"Port: 6052"}},
  };
  for (const auto& run : runs) {
    auto env = testsupport::current_env();
    for (const char* name : {"KORVANE_DESKTOP_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env.erase(name);
    for (const auto& [name, value] : run.env) env[name] = value;
    std::vector<std::string> argv = {(testsupport::helper_dir() / "i18n_lookup").string()};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    testsupport::ProcessOptions opts;
    opts.env = env;
    auto result = testsupport::run_process(argv, opts);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    std::vector<std::string> texts;
    for (size_t pos = 0; pos < result.out.size();) {
      size_t nul = result.out.find('\0', pos);
      ASSERT_NE(nul, std::string::npos);
      texts.push_back(result.out.substr(pos, nul - pos));
      pos = nul + 1;
    }
    EXPECT_EQ(texts, run.out) << run.args.front();
    EXPECT_EQ(result.err, "") << run.args.front();  // no log line of any kind
  }

  // "xx" matches nothing: English, and no log line either.
  auto env = testsupport::current_env();
  env["KORVANE_DESKTOP_LANGUAGE"] = "xx";
  testsupport::ProcessOptions opts;
  opts.env = env;
  auto result = testsupport::run_process({(testsupport::helper_dir() / "i18n_lookup").string(), "tray.quit",
                                          "no.such.key"},
                                         opts);
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, std::string("Quit Korvane\0no.such.key\0", 25));
  EXPECT_EQ(result.err, "WARN missing translation key: no.such.key\n");
}

}  // namespace
