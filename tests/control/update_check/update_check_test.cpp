// The update status of the core tool and the backend: the pure decision tables, and the
// checks against the test world's tree and local index.
#include "control/update_check/update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "logging/log.h"
#include "update/checker.h"
#include "update/install/versions.h"
#include "update/install_world.h"

namespace control::update_check {

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of InstallAction. Moved into the unnamed namespace below, it would no longer be found and a
// failed EXPECT_EQ would fall back to the default printing. The overload for ComponentUpdate is in
// control::protocol for the same reason.
void PrintTo(const InstallAction& action, std::ostream* os) {
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The lambda is instantiated once per alternative, and if constexpr discards the branches
        // for the others. A plain if would not compile, because v.installed or v.error does not
        // exist in each alternative. An alternative without a branch here prints nothing.
        if constexpr (std::is_same_v<T, InstallAction::Update>) *os << "Update(" << v.installed << ", " << v.target << ")";
        if constexpr (std::is_same_v<T, InstallAction::UpToDate>) *os << "UpToDate(" << v.installed << ")";
        if constexpr (std::is_same_v<T, InstallAction::NotInstalled>) *os << "NotInstalled";
        if constexpr (std::is_same_v<T, InstallAction::DetectionFailed>) *os << "DetectionFailed(" << v.error << ")";
        if constexpr (std::is_same_v<T, InstallAction::CheckFailed>) *os << "CheckFailed(" << v.error << ")";
      },
      action.value);
}

}  // namespace control::update_check

namespace control::protocol {
void PrintTo(const ComponentUpdate& c, std::ostream* os) { *os << c.serialize(); }
}  // namespace control::protocol

namespace {

namespace fs = std::filesystem;
namespace uc = control::update_check;
using namespace std::chrono_literals;
using control::protocol::ComponentUpdate;
using logging::Level;
using logging::testing::Capture;
using settings::Backend;
using settings::ReleaseChannel;
using Action = uc::InstallAction;

std::optional<std::string> none;
// The result always holds a value: text("") is a present but empty string, which differs from
// none. The pointer must not be null.
std::optional<std::string> text(const char* s) { return std::string(s); }

// The rows pin the precedence. An error comes first: without an installed version it is
// DetectionFailed, with one it is CheckFailed, even on Dev. A missing tool comes before the Dev
// rule, and so does an available update: installed 2025.1.0 with latest 2025.2.0 on Dev targets
// "2025.2.0", not "dev". Only a Dev status with no update on offer gets the target "dev"; on the
// other channels it is UpToDate.
TEST(InstallAction, FirstRuleThatApplies) {
  struct Case {
    ComponentUpdate status;
    ReleaseChannel channel;
    Action action;
  } cases[] = {
      {{false, none, none, text("Failed to run korvane version")}, ReleaseChannel::Stable,
       {Action::DetectionFailed{"Failed to run korvane version"}}},
      {{false, none, none, none}, ReleaseChannel::Stable, {Action::NotInstalled{}}},
      {{false, none, none, none}, ReleaseChannel::Dev, {Action::NotInstalled{}}},
      {{false, text("2025.1.0"), none, text("Failed to fetch PyPI info for korvane")}, ReleaseChannel::Stable,
       {Action::CheckFailed{"Failed to fetch PyPI info for korvane"}}},
      {{false, text("2025.1.0"), none, text("Failed to fetch PyPI info for korvane")}, ReleaseChannel::Dev,
       {Action::CheckFailed{"Failed to fetch PyPI info for korvane"}}},
      {{false, text("2025.2.0"), text("2025.2.0"), none}, ReleaseChannel::Dev, {Action::Update{"2025.2.0", "dev"}}},
      {{true, text("2025.1.0"), text("2025.2.0"), none}, ReleaseChannel::Stable, {Action::Update{"2025.1.0", "2025.2.0"}}},
      {{true, text("2025.1.0"), text("2025.2.0"), none}, ReleaseChannel::Dev, {Action::Update{"2025.1.0", "2025.2.0"}}},
      {{true, text("2025.1.0"), none, none}, ReleaseChannel::Beta, {Action::UpToDate{"2025.1.0"}}},
      {{false, text("2025.3.0b1"), text("2025.2.0"), none}, ReleaseChannel::Stable, {Action::UpToDate{"2025.3.0b1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.serialize());
    EXPECT_EQ(uc::korvane_install_action(c.status, c.channel), c.action);
  }
}

// Pre-releases are ordered by version rules, not as text: 2025.3.0b1 is above 2025.2.0 but below
// 2025.3.0, and 2025.3.0.dev0 already counts as newer than 2025.2.0. When either side is not a
// version ("" or "garbage"), no update is offered and no error is set.
TEST(UpdateCompare, NewerLatestIsAvailable) {
  struct Case {
    const char* installed;
    const char* latest;
    bool available;
  } cases[] = {
      {"2025.1.0", "2025.2.0", true},   {"2025.2.0", "2025.2.0", false},  {"2025.3.0b1", "2025.2.0", false},
      {"2025.3.0b1", "2025.3.0", true}, {"2025.2.0", "2025.3.0.dev0", true}, {"", "2025.2.0", false},
      {"2025.2.0", "garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.installed, c.latest));
    // Both strings come back exactly as given, also when they cannot be compared. The extra
    // parentheses keep the commas inside the braces from being read as separators of macro
    // arguments.
    EXPECT_EQ(uc::compare(c.installed, c.latest), (ComponentUpdate{c.available, text(c.installed), text(c.latest), none}));
  }
  // Fixes the serialized form as well: the order of the members, and an absent error written as
  // null instead of being left out.
  EXPECT_EQ(uc::compare("2025.1.0", "2025.2.0").serialize(),
            R"({"available":true,"installed":"2025.1.0","latest":"2025.2.0","error":null})");
}

TEST(UpdateDetect, ErrorsBecomeTheirOutermostText) {
  auto app = fwtest::handle_with(fwtest::headless());
  auto ok = uc::detect(app, [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> {
    return std::optional<std::string>("2025.2.0");
  });
  EXPECT_EQ(ok, (tl::expected<std::optional<std::string>, std::string>(text("2025.2.0"))));
  // The error has two layers, the cause "spawn failed" and the context put around it. Only the
  // context survives in the result, so the cause is not part of the status text.
  auto failed = uc::detect(app, [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> {
    return util::fail(util::Error("spawn failed").context("Failed to run korvane version"));
  });
  EXPECT_EQ(failed, tl::make_unexpected(std::string("Failed to run korvane version")));
  // An exception from the detection function must not leave detect. It becomes the fixed
  // DETECTION_TASK_FAILED text, and its own message "boom" is dropped.
  auto thrown = uc::detect(app, [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(thrown, tl::make_unexpected(std::string(uc::DETECTION_TASK_FAILED)));
}

// The core tool and the backend of the test world's resources tree (both 2025.2.0),
// reached through the app's interpreter choice, against the local index.
class ComponentStatus : public ::testing::Test {
 protected:
  // Both packages have a pre-release newer than the version their index info names. For korvane a
  // Stable check must therefore give 2025.3.0 and a Beta check 2025.4.0b1; for korvane-vantor the
  // pair is 2025.2.0 and 2025.3.0rc1. A check that mixed up the two lines would show in the latest
  // field.
  ComponentStatus() {
    index_.add_file("korvane", "2025.2.0", "korvane-2025.2.0-py3-none-any.whl");
    index_.add_file("korvane", "2025.3.0", "korvane-2025.3.0-py3-none-any.whl");
    index_.add_file("korvane", "2025.4.0b1", "korvane-2025.4.0b1-py3-none-any.whl");
    index_.set_info_version("korvane", "2025.3.0");
    index_.add_file("korvane-vantor", "2025.2.0", "korvane_vantor-2025.2.0-py3-none-any.whl");
    index_.add_file("korvane-vantor", "2025.3.0rc1", "korvane_vantor-2025.3.0rc1-py3-none-any.whl");
    index_.set_info_version("korvane-vantor", "2025.2.0");
  }

  ComponentUpdate korvane(ReleaseChannel channel) {
    return uc::korvane_update_available(world_.app, checker_, channel, update::install::installed_korvane_version);
  }
  // The checker is a parameter here so that a test can pass offline_ in place of checker_.
  ComponentUpdate vantor(Backend backend, const update::UpdateChecker& checker) {
    return uc::vantor_update_available(world_.app, checker, backend, update::install::get_installed_vantor_version);
  }

  // Must stay declared before checker_, whose initializer asks it for base_url(); members are
  // constructed in the order of declaration.
  testworld::IndexServer index_;
  update::UpdateChecker checker_{update::CheckerOptions{index_.base_url(), 10s}};
  // Points at a local port that was free when picked and on which the fixture starts nothing, so
  // its requests fail without leaving the machine.
  update::UpdateChecker offline_{
      update::CheckerOptions{"http://127.0.0.1:" + std::to_string(testworld::free_port()), 5s}};
  installtest::AppWorld world_{testworld::resources_dir()};
};

// On Dev the status repeats the installed 2025.2.0 as latest without asking the index, and the
// action is still an update, to "dev".
TEST_F(ComponentStatus, CoreToolOnEachChannel) {
  struct Case {
    ReleaseChannel channel;
    ComponentUpdate status;
    Action action;
    int requests;
  } cases[] = {
      {ReleaseChannel::Stable, {true, text("2025.2.0"), text("2025.3.0"), none}, {Action::Update{"2025.2.0", "2025.3.0"}},
       1},
      {ReleaseChannel::Beta, {true, text("2025.2.0"), text("2025.4.0b1"), none},
       {Action::Update{"2025.2.0", "2025.4.0b1"}}, 1},
      {ReleaseChannel::Dev, {false, text("2025.2.0"), text("2025.2.0"), none}, {Action::Update{"2025.2.0", "dev"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(settings::display_name(c.channel));
    // The hit counter runs on through all the cases, so each one compares the difference and not
    // the total.
    const int before = index_.hits("/pypi/korvane/json");
    Capture cap;
    auto status = korvane(c.channel);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(uc::korvane_install_action(status, c.channel), c.action);
    EXPECT_EQ(index_.hits("/pypi/korvane/json") - before, c.requests);
    if (c.channel == ReleaseChannel::Dev) {
      // With a start position of 0, rfind can match only at the very beginning, so npos means the
      // target does not have this prefix.
      for (const auto& r : cap.records())
        EXPECT_EQ(r.target.rfind("korvane_desktop::update", 0), std::string::npos) << "nothing checked on dev: " << r.message;
    }
  }

  // The installed version is detected before the index is asked and is kept when that fails. This
  // is what makes the action CheckFailed and not DetectionFailed.
  auto down = uc::korvane_update_available(world_.app, offline_, ReleaseChannel::Stable,
                                           update::install::installed_korvane_version);
  EXPECT_EQ(down, (ComponentUpdate{false, text("2025.2.0"), none, text("Failed to fetch PyPI info for korvane")}));
  EXPECT_EQ(uc::korvane_install_action(down, ReleaseChannel::Stable),
            (Action{Action::CheckFailed{"Failed to fetch PyPI info for korvane"}}));
}

TEST_F(ComponentStatus, BackendOnEachLine) {
  EXPECT_EQ(vantor(Backend::VantorStable, checker_), (ComponentUpdate{false, text("2025.2.0"), text("2025.2.0"), none}));
  EXPECT_EQ(vantor(Backend::VantorBeta, checker_), (ComponentUpdate{true, text("2025.2.0"), text("2025.3.0rc1"), none}));
  EXPECT_EQ(vantor(Backend::VantorBeta, offline_),
            (ComponentUpdate{false, text("2025.2.0"), none, text("Failed to fetch PyPI info for korvane-vantor")}));
  // One request each from the Stable and the Beta check through checker_, so the second did not
  // reuse the first answer. The offline check never reaches this server.
  EXPECT_EQ(index_.hits("/pypi/korvane-vantor/json"), 2);
}

// These overloads take the checker from the application state and are given no detection function,
// yet must find the same 2025.2.0 in the tree. Each makes a single request.
TEST_F(ComponentStatus, ThroughTheApplicationState) {
  auto state = installtest::make_state(
      std::make_shared<update::UpdateChecker>(update::CheckerOptions{index_.base_url(), 10s}));
  EXPECT_EQ(uc::korvane_update_available(world_.app, *state, ReleaseChannel::Stable),
            (ComponentUpdate{true, text("2025.2.0"), text("2025.3.0"), none}));
  EXPECT_EQ(uc::vantor_update_available(world_.app, *state, Backend::VantorBeta),
            (ComponentUpdate{true, text("2025.2.0"), text("2025.3.0rc1"), none}));
  EXPECT_EQ(index_.hits("/pypi/korvane/json"), 1);
  EXPECT_EQ(index_.hits("/pypi/korvane-vantor/json"), 1);
}

// An interpreter that fails every run: the core tool counts as not installed, the
// backend's detection fails with the maintenance script's error, and neither asks the index.
TEST(ComponentStatusBrokenTree, DetectionFailuresAreStatusesNotErrors) {
  testsupport::TempDir resources{"kvcs"};
  testsupport::write_file(resources / "python/bin/python3", "#!/bin/sh\necho broken >&2\nexit 3\n");
  // Without execute permission the script could not be started at all, and the test would see a
  // spawn error instead of a run that ends with status 3.
  fs::permissions(resources / "python/bin/python3", fs::perms::owner_all);
  installtest::AppWorld world{resources.path()};
  testworld::IndexServer index;
  update::UpdateChecker checker{update::CheckerOptions{index.base_url(), 10s}};

  // With neither a version nor an error the action is NotInstalled on both channels; Dev does not
  // turn it into an update to "dev".
  for (ReleaseChannel channel : {ReleaseChannel::Stable, ReleaseChannel::Dev}) {
    auto status =
        uc::korvane_update_available(world.app, checker, channel, update::install::installed_korvane_version);
    EXPECT_EQ(status, (ComponentUpdate{false, none, none, none}));
    EXPECT_EQ(uc::korvane_install_action(status, channel), Action{Action::NotInstalled{}});
  }
  // Unlike the core tool, the backend reports the failed run: the script's standard error, without
  // its newline, ends the message.
  auto vantor =
      uc::vantor_update_available(world.app, checker, Backend::VantorStable, update::install::get_installed_vantor_version);
  EXPECT_EQ(vantor, (ComponentUpdate{false, none, none, text("vantor version detection failed: broken")}));

  // The same exception path as in detect, now followed up to the action: an error without an
  // installed version gives DetectionFailed.
  auto thrown = uc::korvane_update_available(
      world.app, checker, ReleaseChannel::Stable,
      [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> { throw std::runtime_error("x"); });
  EXPECT_EQ(thrown, (ComponentUpdate{false, none, none, std::string(uc::DETECTION_TASK_FAILED)}));
  EXPECT_EQ(uc::korvane_install_action(thrown, ReleaseChannel::Stable),
            (Action{Action::DetectionFailed{std::string(uc::DETECTION_TASK_FAILED)}}));
  // None of the four calls above found an installed version, so none had anything to compare. The
  // checker points at a running server, which would have counted any request.
  EXPECT_TRUE(index.hits().empty());
}

}  // namespace
