// The update wording, the confirmation prompt with scripted answers and the update
// notification, on the headless backend.
#include "update/notify/notify.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "../../framework/fixture.h"
#include "i18n/i18n.h"
#include "json/json.h"
#include "logging/log.h"

namespace {

using framework::DialogAnswer;
using logging::Level;
using update::UpdateWording;
using update::notify::UpdateHint;

// Reads a text member of a journal entry. The entry must be an object that holds the name as a
// string, since the lookup is dereferenced directly.
std::string field(const json::Value& entry, const char* name) { return entry.as_object().find(name)->as_string(); }

TEST(UpdateWordingTable, SubjectsPromptsAndHints) {
  struct Case {
    UpdateWording wording;
    const char* subject;
  } cases[] = {
      {UpdateWording::korvane(settings::ReleaseChannel::Stable), "Korvane 2025.3.0 (stable)"},
      {UpdateWording::korvane(settings::ReleaseChannel::Beta), "Korvane 2025.3.0 (beta)"},
      {UpdateWording::vantor(), "Korvane Vantor 2025.3.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.wording.subject("2025.3.0"), c.subject);
    // The newer version comes first and the installed one second. The message opens with the
    // subject, so the wording of a product is set in one place.
    EXPECT_EQ(c.wording.prompt_message("2025.3.0", "2025.2.0"),
              std::string(c.subject) +
                  " is available.\n\nYou currently have version 2025.2.0.\n\nWould you like to update now?");
  }
  // The empty third member goes with a subject that has no part in parentheses, unlike the two
  // release channels above.
  EXPECT_EQ(UpdateWording::vantor(), (UpdateWording{"Korvane Vantor", "Vantor update", std::nullopt}));
  // The label opens the log line: "Update available: ..." here, "Vantor update available: ..." for
  // the other product.
  EXPECT_EQ(UpdateWording::korvane(settings::ReleaseChannel::Beta).label, "Update");

  // The numeric values are pinned, so reordering the hints or inserting one between them fails
  // here.
  EXPECT_EQ(static_cast<int>(UpdateHint::Cli), 0);
  EXPECT_EQ(static_cast<int>(UpdateHint::Menu), 1);
  EXPECT_EQ(static_cast<int>(UpdateHint::PackageManager), 2);
  // Only the tray decides here, between Cli and Menu; PackageManager is not reachable this way and
  // has to be chosen by the caller.
  EXPECT_EQ(update::notify::hint_for_tray(false), UpdateHint::Cli);
  EXPECT_EQ(update::notify::hint_for_tray(true), UpdateHint::Menu);

  // Each hint ends the body; the title and subject are the caller's.
  struct HintCase {
    UpdateHint hint;
    const char* ending;
  } hints[] = {
      {UpdateHint::Cli, "No system tray was detected. Run `korvane-desktop update` from a terminal to update."},
      {UpdateHint::Menu, "Open the tray menu and choose \"Check for Updates\" to update."},
      {UpdateHint::PackageManager, "Update it through your system package manager."},
  };
  for (const auto& h : hints) {
    // A new backend for each hint keeps its journal to the one notification being checked.
    auto backend = fwtest::headless();
    auto app = fwtest::handle_with(backend);
    ASSERT_TRUE(update::notify::notify_update_available(app, "T", "Version 1.2.0", "1.1.3", h.hint));
    auto shown = backend->journal_of("notify");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(field(shown[0], "title"), "T");
    EXPECT_EQ(field(shown[0], "body"), std::string("Version 1.2.0 is available (you have 1.1.3). ") + h.ending);
  }
}

// Only a newer version that the user accepts is returned. Declining and closing the dialog both
// give an empty result, as does being up to date, whether or not that is shown.
TEST(PromptIfNewer, ScriptedAnswers) {
  const auto wording = UpdateWording::korvane(settings::ReleaseChannel::Stable);
  struct Case {
    const char* name;
    const char* latest;
    const char* installed;
    bool show_up_to_date;
    // Empty where no dialog is expected, so nothing is queued. The up-to-date notice needs an
    // answer too, though its Ok does not count as consent.
    std::optional<DialogAnswer> answer;
    std::optional<std::string> result;
    std::optional<std::string> dialog_title;  // the one dialog shown, if any
    // Written whatever the user answers. An older latest version, such as 2025.2.0 against
    // 2025.3.0b1, and one that cannot be parsed both count as up to date, and the line then names
    // the installed version.
    std::string log;                          // the INFO line
  } cases[] = {
      {"accept", "2025.3.0", "2025.2.0", false, DialogAnswer::Ok, "2025.3.0", "Update Available",
       "Update available: 2025.2.0 -> 2025.3.0 (installed: 2025.2.0)"},
      {"decline", "2025.3.0", "2025.2.0", true, DialogAnswer::Cancel, std::nullopt, "Update Available",
       "Update available: 2025.2.0 -> 2025.3.0 (installed: 2025.2.0)"},
      {"closed", "2025.3.0", "2025.2.0", true, DialogAnswer::Close, std::nullopt, "Update Available",
       "Update available: 2025.2.0 -> 2025.3.0 (installed: 2025.2.0)"},
      {"equal, quiet", "2025.2.0", "2025.2.0", false, std::nullopt, std::nullopt, std::nullopt,
       "Korvane is up to date (2025.2.0)"},
      {"equal, notice", "2025.2.0", "2025.2.0", true, DialogAnswer::Ok, std::nullopt, "No Updates Available",
       "Korvane is up to date (2025.2.0)"},
      {"older latest", "2025.2.0", "2025.3.0b1", true, DialogAnswer::Ok, std::nullopt, "No Updates Available",
       "Korvane is up to date (2025.3.0b1)"},
      {"unparsable latest", "<b>%s</b>", "2025.2.0", false, std::nullopt, std::nullopt, std::nullopt,
       "Korvane is up to date (2025.2.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = fwtest::headless();
    // Queued before the call, because the prompt waits for its answer.
    if (c.answer) backend->push_answer(*c.answer);
    auto app = fwtest::handle_with(backend);
    logging::testing::Capture cap;
    // The prompt runs on a thread of its own, and get() waits for it, so the locals captured by
    // reference outlive the call and the journal is complete when it is read.
    auto result = std::async(std::launch::async, [&] {
                    return update::notify::prompt_if_newer(app, wording, "Update Available", c.latest, c.installed,
                                                           c.show_up_to_date);
                  }).get();
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(cap.contains(Level::Info, c.log));
    auto dialogs = backend->journal_of("dialog");
    ASSERT_EQ(dialogs.size(), c.dialog_title ? 1u : 0u);
    if (!c.dialog_title) continue;
    EXPECT_EQ(field(dialogs[0], "title"), *c.dialog_title);
    // The title tells the two dialogs apart: the notice names the installed version, the question
    // is the full prompt with its buttons in this order.
    if (*c.dialog_title == "No Updates Available") {
      EXPECT_EQ(field(dialogs[0], "kind"), "info");
      EXPECT_EQ(field(dialogs[0], "text"), std::string("Korvane ") + c.installed + " is the latest version.");
    } else {
      EXPECT_EQ(field(dialogs[0], "text"), wording.prompt_message(c.latest, c.installed));
      EXPECT_EQ(json::to_compact(*dialogs[0].as_object().find("buttons")), R"(["Update Now","Later"])");
    }
  }
}

// Values from the index are plain text: no placeholder, format directive or markup in
// them is interpreted, in the dialog or in the notification.
TEST(PromptIfNewer, IndexTextsAreShownLiterally) {
  // Holds markup, a printf directive and a placeholder name. If {installed} were filled in after
  // this text had been inserted, the dialog would show 2025.2.0 inside it. The leading 2026.1.0
  // still makes it count as newer, so the text does reach the dialog.
  const std::string latest = "2026.1.0<b>%s{installed}</b>";
  auto backend = fwtest::headless();
  backend->push_answer(DialogAnswer::Ok);
  auto app = fwtest::handle_with(backend);
  auto result = std::async(std::launch::async, [&] {
                  return update::notify::prompt_if_newer(app, UpdateWording::vantor(), "Vantor Update Available",
                                                         latest, "2025.2.0", false);
                }).get();
  // The accepted version comes back exactly as it was given, not in a normalised form.
  EXPECT_EQ(result, latest);
  auto dialogs = backend->journal_of("dialog");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(field(dialogs[0], "text"),
            "Korvane Vantor 2026.1.0<b>%s{installed}</b> is available.\n\nYou currently have version "
            "2025.2.0.\n\nWould you like to update now?");

  // Starts after the prompt, so the log line checked below can only come from the notification.
  logging::testing::Capture cap;
  update::notify::notify_if_newer(app, UpdateWording::vantor(), latest, "2025.2.0", UpdateHint::Cli);
  auto shown = backend->journal_of("notify");
  ASSERT_EQ(shown.size(), 1u);
  // This title is built from the wording, while the prompt above showed the title its caller
  // passed in.
  EXPECT_EQ(field(shown[0], "title"), "Korvane Vantor Update Available");
  EXPECT_EQ(field(shown[0], "body"),
            "Korvane Vantor 2026.1.0<b>%s{installed}</b> is available (you have 2025.2.0). No system tray was "
            "detected. Run `korvane-desktop update` from a terminal to update.");
  EXPECT_TRUE(cap.contains(Level::Info, "Vantor update available: 2025.2.0 -> " + latest + " (installed: 2025.2.0)"));
}

TEST(NotifyIfNewer, UpToDateIsDebugAndAFailedNotificationIsLogged) {
  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);
  const auto wording = UpdateWording::korvane(settings::ReleaseChannel::Beta);
  logging::testing::Capture cap;
  // An equal version and an unreadable one end the same way: no notification and one debug line
  // each. The line names the installed version, so both calls log the same text and the count is
  // 2.
  update::notify::notify_if_newer(app, wording, "2025.2.0", "2025.2.0", UpdateHint::Menu);
  update::notify::notify_if_newer(app, wording, "not a version", "2025.2.0", UpdateHint::Menu);
  EXPECT_TRUE(backend->journal_of("notify").empty());
  EXPECT_EQ(cap.count(Level::Debug, "Korvane is up to date (2025.2.0)"), 2u);
  // prompt_if_newer logs this state at INFO; the notification path keeps it at debug level.
  EXPECT_FALSE(cap.contains(Level::Info, "up to date"));

  framework::InjectedFailure failure;
  failure.op = framework::InjectedFailure::Op::Notify;
  backend->inject(failure);
  // A beta of a later release is newer than the installed stable one, so 2025.3.0b1 is offered
  // over 2025.2.0. The update is logged even though showing it then fails.
  update::notify::notify_if_newer(app, wording, "2025.3.0b1", "2025.2.0", UpdateHint::Menu);
  EXPECT_TRUE(backend->journal_of("notify").empty());
  EXPECT_TRUE(cap.contains(Level::Info, "Update available: 2025.2.0 -> 2025.3.0b1 (installed: 2025.2.0)"));
  EXPECT_TRUE(cap.contains(Level::Error, "Failed to show notification: "));
  // The injected failure still applies to this second call. Here the caller gets it as a failed
  // result, whereas notify_if_newer wrote it to the log as an error.
  EXPECT_FALSE(update::notify::notify_update_available(app, "T", "S", "1", UpdateHint::Cli));
}

}  // namespace
