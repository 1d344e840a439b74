// The compiled-in catalogues: what each one holds, and that translations keep the
// English placeholders.
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "logging/log.h"
#include "support/test_support.h"
#include "util/text.h"

namespace {

// The 96 keys of the English table, in catalogue order.
const std::vector<std::string> kEnglishKeys = {
    // tray
    "tray.status_running", "tray.status_starting", "tray.status_stopped", "tray.desktop_version",
    "tray.korvane_version", "tray.vantor_version", "tray.port", "tray.open_dashboard",
    "tray.release_channel", "tray.backend", "tray.startup", "tray.launch_at_login",
    "tray.dont_launch_at_login", "tray.check_updates", "tray.view_logs", "tray.open_config",
    "tray.restart_dashboard", "tray.quit",
    // version
    "version.detecting", "version.not_installed", "version.unknown",
    // common
    "common.update_now", "common.later", "common.cancel", "common.switch",
    // errors
    "errors.stop_dashboard_failed", "errors.stop_backend_failed",
    // update
    "update.update_failed_title", "update.update_partial_title", "update.update_complete_title",
    "update.check_failed_title", "update.none_title", "update.available_title",
    "update.korvane_update_failed", "update.korvane_updated", "update.korvane_updated_dev",
    "update.korvane_partial", "update.latest", "update.notification_title",
    "update.notification_body", "update.available_prompt", "update.dev_channel_title",
    "update.dev_channel_prompt", "update.not_installed", "update.detect_failed",
    "update.latest_unknown", "update.check_failed", "update.vantor_update_failed",
    "update.vantor_updated", "update.vantor_partial", "update.vantor_available_title",
    "update.repair_failed_title", "update.repair_failed", "update.repair_incomplete",
    "update.repair_hint_retry", "update.repair_hint_delete_tree",
    // app_update
    "app_update.available_title", "app_update.prompt", "app_update.prompt_with_notes",
    "app_update.package_manager_only", "app_update.updater_unavailable", "app_update.update_failed",
    "app_update.notification_subject", "app_update.installed_title", "app_update.installed_body",
    // switch_channel
    "switch_channel.title", "switch_channel.dev_warning", "switch_channel.prompt",
    "switch_channel.switched_title", "switch_channel.switched", "switch_channel.failed_title",
    "switch_channel.failed", "switch_channel.partial_title", "switch_channel.partial",
    // switch_backend
    "switch_backend.title", "switch_backend.prompt", "switch_backend.switched_title",
    "switch_backend.ready", "switch_backend.not_ready", "switch_backend.failed_title",
    "switch_backend.install_failed", "switch_backend.partial_title", "switch_backend.partial",
    // daemon
    "daemon.stopped_title", "daemon.stopped_body",
    // git_check
    "git_check.missing_title", "git_check.missing_body_macos", "git_check.parent_repo_title",
    "git_check.parent_repo_body",
    // platform
    "platform.remove_legacy_title", "platform.remove_legacy_prompt", "platform.move_to_trash",
    "platform.keep",
    // hint
    "hint.updates_menu", "hint.updates_cli", "hint.updates_package_manager",
};

// Our own addition: the missing-Git notification without the macOS installer. It is
// translated wherever the macOS wording is.
const std::string kLinuxGitKey = "git_check.missing_body_linux";
// Our own additions too: an installation that the self-update may not replace (a shared
// directory, not the application's own), in its dialog and its notification hint.
const std::vector<std::string> kRefusedUpdateKeys = {"app_update.cannot_update_itself", "hint.updates_manual"};

using KeySet = std::set<std::string>;

// Our own additions: the notifications of a port that another program holds, or that a
// backend left running by an earlier run holds and that would not stop. Every catalogue
// translates them.
const KeySet kPortInUseKeys = {"daemon.port_in_use_title", "daemon.port_in_use_body", "daemon.left_running_title",
                               "daemon.left_running_body"};
// And the notification of a start that ends without running (the reason is the line the
// start writes to standard error). Every catalogue translates it.
const KeySet kStartRefusedKeys = {"errors.start_refused_title", "errors.start_refused_body"};

// The full set is 96 + 1 + 2 = 99 keys. The six port-in-use and refused-start keys are not in it:
// EachTranslatesExactlyItsKeys adds those to every catalogue's expectation, including the ones
// that expected_keys() spells out key by key.
KeySet all_english() {
  KeySet keys(kEnglishKeys.begin(), kEnglishKeys.end());
  keys.insert(kLinuxGitKey);
  keys.insert(kRefusedUpdateKeys.begin(), kRefusedUpdateKeys.end());
  return keys;
}

// Expresses a nearly complete translation by its gaps, so a key added to the English lists is at
// once expected of these catalogues too. Erasing a key that the set lacks does nothing, so a
// misspelt exclusion surfaces later, as a key the catalogue is reported to lack.
KeySet all_but(const KeySet& excluded) {
  KeySet keys = all_english();
  for (const auto& key : excluded) keys.erase(key);
  return keys;
}

// The keys each catalogue translates.
KeySet expected_keys(std::string_view code) {
  if (code == "en") return all_english();
  // 99 - 2 = 97 keys, which is the 94 + 1 + 2 that the count for "de" states below.
  if (code == "de" || code == "es-419" || code == "it" || code == "zh-CN" || code == "zh-TW") {
    return all_but({"app_update.package_manager_only", "hint.updates_package_manager"});
  }
  // 99 - 9 = 90 keys, matching 87 + 1 + 2 in the count for "hu".
  if (code == "hu") {
    return all_but({"update.repair_failed_title", "update.repair_failed", "update.repair_incomplete",
                    "update.repair_hint_retry", "update.repair_hint_delete_tree",
                    "app_update.package_manager_only", "switch_backend.partial_title",
                    "switch_backend.partial", "hint.updates_package_manager"});
  }
  // Spelled out rather than subtracted: 45 of the 99 keys. The missing-Git title is here but
  // neither of its bodies, and neither text for an installation that cannot update itself, so the
  // count for "bg" below adds no 1 + 2. A new English key is not expected here until it is listed.
  if (code == "bg") {
    return {"tray.korvane_version", "tray.port", "tray.startup", "tray.launch_at_login",
            "tray.dont_launch_at_login", "tray.check_updates", "tray.view_logs", "tray.open_config",
            "tray.quit", "version.detecting", "version.not_installed", "version.unknown",
            "common.update_now", "common.later", "common.cancel", "update.update_failed_title",
            "update.update_complete_title", "update.none_title", "update.available_title",
            "update.korvane_update_failed", "update.korvane_updated", "update.latest",
            "update.notification_title", "update.notification_body", "update.available_prompt",
            "update.not_installed", "update.detect_failed", "update.latest_unknown",
            "update.check_failed", "update.vantor_updated", "update.vantor_available_title",
            "update.repair_failed_title", "app_update.prompt", "app_update.prompt_with_notes",
            "app_update.update_failed", "app_update.notification_subject", "app_update.installed_title",
            "app_update.installed_body", "switch_backend.install_failed", "git_check.missing_title",
            "platform.remove_legacy_title", "platform.remove_legacy_prompt", "platform.move_to_trash",
            "platform.keep", "hint.updates_menu"};
  }
  // The shortest list, 19 keys, also without the Git bodies and the two self-update texts. As with
  // "bg", a newly translated text has to be added here, or the test reports it as extra.
  if (code == "pl") {
    return {"tray.status_running", "tray.status_stopped", "tray.korvane_version", "tray.vantor_version",
            "tray.port", "tray.launch_at_login", "tray.dont_launch_at_login", "tray.check_updates",
            "tray.quit", "common.cancel", "update.available_title", "update.notification_title",
            "update.not_installed", "update.vantor_available_title", "app_update.notification_subject",
            "git_check.missing_title", "git_check.parent_repo_title", "platform.remove_legacy_title",
            "platform.move_to_trash"};
  }
  // Googletest's FAIL() returns from a void function and cannot be used here, so the failure is
  // recorded without stopping. With the empty set returned, the caller then also reports the
  // catalogue's keys as extra, apart from the six expected everywhere.
  ADD_FAILURE() << "unexpected language code " << code;
  return {};
}

// Every "{name}" in a text, the way placeholders are filled: a "{", then up to the
// next "}".
std::multiset<std::string> placeholders(std::string_view text) {
  std::multiset<std::string> names;
  size_t pos = 0;
  while (true) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    // The first "}" closes the name whatever lies between, so "{a{b}" yields the single name "a{b"
    // and "{}" yields an empty one.
    size_t close = text.find('}', open + 1);
    // An opening brace that is never closed ends the scan: it counts as plain text, and no later
    // "}" exists that could close another.
    if (close == std::string_view::npos) break;
    names.insert(std::string(text.substr(open + 1, close - open - 1)));
    pos = close + 1;
  }
  return names;
}

// Drops the repeat counts, so a translation may mention a placeholder more often or less often
// than the English text as long as it appears at least once.
std::set<std::string> as_set(const std::multiset<std::string>& names) {
  return {names.begin(), names.end()};
}

// Each catalogue flattened, parsed without a log line.
std::map<std::string, i18n::Table> parsed_catalogues() {
  std::map<std::string, i18n::Table> out;
  // Has to exist before the first parse, so that a record logged while any of the catalogues is
  // parsed is held for the check after the loop.
  logging::testing::Capture cap;
  for (const auto& language : i18n::languages()) out[std::string(language.code)] = i18n::parse_locale(language.catalogue);
  // The streamed part runs only when the expectation fails, so front() is not reached on an empty
  // list. The failure is not fatal: callers still get the tables and go on to their own checks.
  EXPECT_TRUE(cap.records().empty()) << cap.records().front().message;
  return out;
}

// Compares vectors, so the order counts as well as the codes. A new language needs its place in
// this list, a case in expected_keys() and a higher total in EachTranslatesExactlyItsKeys.
TEST(Catalogues, LanguageTableHasTheNineCodesInTieBreakingOrder) {
  std::vector<std::string> codes;
  for (const auto& language : i18n::languages()) codes.emplace_back(language.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"bg", "de", "en", "es-419", "hu", "it", "pl", "zh-CN", "zh-TW"}));
}

// Checks both directions. The file count catches a JSON file in the directory that the language
// table does not name, which the loop over the table could not notice; the loop catches a listed
// language without a file, or with different bytes. It reads the source tree at run time, so the
// tree must still be at KORVANE_SOURCE_DIR.
TEST(Catalogues, EmbeddedBytesAreTheSourceFiles) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KORVANE_SOURCE_DIR) / "src" / "i18n" / "locales";
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") ++files;
  }
  EXPECT_EQ(files, i18n::languages().size());
  for (const auto& language : i18n::languages()) {
    const fs::path file = dir / (std::string(language.code) + ".json");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(std::string(language.catalogue), testsupport::read_file(file)) << language.code;
    EXPECT_TRUE(util::is_valid_utf8(language.catalogue)) << language.code;
  }
}

TEST(Catalogues, EachTranslatesExactlyItsKeys) {
  auto catalogues = parsed_catalogues();
  // The map is keyed by code, so two table entries sharing a code would collapse into one and show
  // up here as a total below nine.
  ASSERT_EQ(catalogues.size(), 9u);
  for (const auto& [code, table] : catalogues) {
    KeySet keys;
    for (const auto& [key, text] : table) {
      keys.insert(key);
      EXPECT_FALSE(text.empty()) << code << " " << key;
    }
    KeySet expected = expected_keys(code);
    expected.insert(kPortInUseKeys.begin(), kPortInUseKeys.end());
    expected.insert(kStartRefusedKeys.begin(), kStartRefusedKeys.end());
    std::vector<std::string> missing, extra;
    // std::set_difference needs both ranges sorted in the same order, which KeySet guarantees. The
    // two calls swap the arguments: the first collects what the catalogue lacks, the second what
    // it has beyond the expectation.
    std::set_difference(expected.begin(), expected.end(), keys.begin(), keys.end(), std::back_inserter(missing));
    std::set_difference(keys.begin(), keys.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << code << " lacks " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << code << " has extra " << ::testing::PrintToString(extra);
  }
  // The counts of the coverage table, plus the Linux Git wording where it applies, plus
  // the two texts of an installation that cannot update itself where they are translated,
  // plus the two port-in-use notifications and the refused start's everywhere.
  const std::size_t everywhere = kPortInUseKeys.size() + kStartRefusedKeys.size();
  // With everywhere at 4 + 2 = 6, the totals are 105 for "en", 103 for "de", 96 for "hu", 51 for
  // "bg" and 25 for "pl". Being literals, they also catch a key dropped from a catalogue and from
  // the lists above in the same change.
  EXPECT_EQ(catalogues["en"].size(), 96u + 1 + 2 + everywhere);
  EXPECT_EQ(catalogues["de"].size(), 94u + 1 + 2 + everywhere);
  EXPECT_EQ(catalogues["hu"].size(), 87u + 1 + 2 + everywhere);
  EXPECT_EQ(catalogues["bg"].size(), 45u + everywhere);
  EXPECT_EQ(catalogues["pl"].size(), 19u + everywhere);
}

TEST(Catalogues, EnglishSectionsComeInCatalogueOrder) {
  const auto& en = *std::find_if(i18n::languages().begin(), i18n::languages().end(),
                                 [](const auto& l) { return l.code == "en"; });
  // Parsed as plain JSON instead of through parse_locale(), because the order of the top-level
  // sections is read from the document's own members, not from flattened keys.
  auto doc = json::parse(en.catalogue);
  ASSERT_TRUE(doc);
  std::vector<std::string> sections;
  for (const auto& member : doc->as_object().members()) sections.push_back(member.key);
  EXPECT_EQ(sections, (std::vector<std::string>{"tray", "version", "common", "errors", "update", "app_update",
                                                "switch_channel", "switch_backend", "daemon", "git_check",
                                                "platform", "hint"}));
}

TEST(Catalogues, EnglishTextsWithSpecialCharacters) {
  // Copies the table out, since the map returned by parsed_catalogues() is gone at the end of this
  // statement; a reference would dangle.
  auto en = parsed_catalogues()["en"];
  EXPECT_EQ(en["tray.status_starting"], "Status: Starting...");
  EXPECT_EQ(en["tray.dont_launch_at_login"], "Don't Launch at Login");
  // One U+2026 character, unlike the three full stops in "Status: Starting..." above; the two
  // texts are not interchangeable in a comparison.
  EXPECT_EQ(en["version.detecting"], "detecting\u2026");
  EXPECT_EQ(en["update.available_prompt"],
            "{subject} is available.\n\nYou currently have version {installed}.\n\nWould you like to update now?");
  EXPECT_EQ(en["daemon.stopped_body"],
            "{backend} exited unexpectedly ({status}). Open the tray menu and choose \"View Logs\" for details.");
  EXPECT_EQ(en["platform.remove_legacy_prompt"],
            "An older version of this app named \u201cKorvane Tessary\u201d was found in your Applications folder. "
            "Move it to the Trash?\n\nYour settings and configs are not affected.");
  // Checks only the fragment around the em dash, so the rest of the macOS text can be reworded
  // without touching this test.
  EXPECT_NE(en["git_check.missing_body_macos"].find("includes Git \u2014 finish"), std::string::npos);
  EXPECT_EQ(en["switch_backend.prompt"],
            "Switch to {backend}?\n\nThis will install the `korvane-vantor` Python package, stop the current "
            "backend, and restart with the new one.");
  // The Linux wording names no macOS installer.
  EXPECT_EQ(en[kLinuxGitKey].find("macOS"), std::string::npos);
  EXPECT_EQ(en[kLinuxGitKey].find("Command Line Tools"), std::string::npos);
}

TEST(Catalogues, EnglishUsesOnlyTheKnownPlaceholderNames) {
  const std::set<std::string> known = {"backend", "channel", "component", "config_dir", "current", "error",
                                       "hint",    "installed", "new",     "notes",      "old",     "path",
                                       "pid",     "port",      "reason",  "repo_root",  "status",  "subject",
                                       "tool",    "version"};
  std::set<std::string> used;
  // Kept in a named variable because the loop below refers into it; looping over
  // parsed_catalogues()["en"] directly could leave the range pointing into a destroyed map.
  auto catalogues = parsed_catalogues();
  for (const auto& [key, text] : catalogues["en"]) {
    for (const auto& name : placeholders(text)) used.insert(name);
  }
  // Equality works both ways: a misspelt or new name in an English text fails, and so does a known
  // name that no English text uses any more.
  EXPECT_EQ(used, known);
}

TEST(Catalogues, TranslationsKeepExactlyTheEnglishPlaceholders) {
  auto catalogues = parsed_catalogues();
  const auto& en = catalogues["en"];
  for (const auto& [code, table] : catalogues) {
    for (const auto& [key, text] : table) {
      auto english = en.find(key);
      // Fatal, because the next line dereferences the iterator. A key that only a translation has
      // therefore ends the test at that point.
      ASSERT_NE(english, en.end()) << code << " " << key;
      // Reports a placeholder the translation lost as well as one it invented. For
      // "update.available_prompt" the set must be exactly "subject" and "installed": their order
      // in the sentence is free, but a translated name such as "{version}" fails.
      EXPECT_EQ(as_set(placeholders(text)), as_set(placeholders(english->second))) << code << " " << key;
    }
  }
}

}  // namespace
