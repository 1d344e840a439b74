// The desktop self-update sequence against a local feed and archive server, with keys
// made by the test, a fake backend and an install target in a temporary directory.
#include "app_update/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_update/support.h"
#include "control/update_check/desktop.h"
#include "framework/fixture.h"
#include "framework/updater/updater.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "platform/macos/integration.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using app_update::ApplyEnv;
using app_update::ApplyOutcome;
using framework::updater::Updater;
using logging::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Step = std::pair<std::string, std::string>;

// A backend that records what was asked of it.
struct FakeBackend {
  // Guards calls, which the two operations append to; seen() therefore returns a copy made under
  // the lock.
  std::mutex mu;
  std::vector<std::string> calls;
  // Left at their defaults, both results count as success; a test sets one to a failure before it
  // applies an update.
  util::Status stop_result;
  util::Status start_result;

  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The order matters, stop first and start second. Both callables keep a pointer to this object,
  // so it must outlive the Backend they are returned in.
  ApplyEnv::Backend ops() {
    return {[this] {
              std::lock_guard lock(mu);
              calls.push_back("stop");
              return stop_result;
            },
            [this] {
              std::lock_guard lock(mu);
              calls.push_back("start");
              return start_result;
            }};
  }
};

// The progress reports of a full run, in order. How many of them a test expects shows how far the
// update got; the version in them comes from record().
const Step kDownloading{"desktop", "downloading desktop update 1.2.0"};
const Step kStopping{"desktop", "stopping the dashboard"};
const Step kInstalling{"desktop", "installing desktop update 1.2.0"};

// Each test gets its own directory, server, key and fake backend, with version 1.1.3 installed and
// a 1.2.0 archive ready to serve. A test serves a reply, signs the archive, calls apply() and then
// compares the outcome, the steps, the backend's calls and the files on disk.
class AppUpdateApply : public ::testing::Test {
 protected:
  void SetUp() override { archive_ = updtest::install_app_and_make_update(app_); }

  // The parameter is the file that the update archive has to contain; a test passes another path
  // to make a good archive count as the wrong shape.
  std::shared_ptr<const Updater> updater(const std::string& required = "bin/korvane-desktop") {
    return std::make_shared<const Updater>(updtest::local_updater(server_, key_.manifest_form(), app_, required));
  }

  // The environment of an update that nothing hinders. A null updater stands for the default one,
  // and with_state = false makes the backend lookup come back empty, as when the application has
  // no state to stop a backend through. The callbacks refer to the fixture, so the result must not
  // outlive the test.
  ApplyEnv env(std::shared_ptr<const Updater> u = nullptr, bool with_state = true) {
    ApplyEnv e;
    e.blocked = [] { return std::optional<std::string_view>(); };
    if (!u) u = updater();
    e.updater = [u]() -> util::Result<std::shared_ptr<const Updater>> { return u; };
    e.backend = [this, with_state]() -> std::optional<ApplyEnv::Backend> {
      if (!with_state) return std::nullopt;
      return backend_.ops();
    };
    return e;
  }

  // Takes the signature as signed text and encodes it in Base64 here; a test that needs a
  // malformed one overwrites the field afterwards.
  app_update::UpdateRecord record(const std::string& signature) {
    app_update::UpdateRecord r;
    r.version = "1.2.0";
    r.current_version = "1.1.3";
    r.download_url = server_.url("/update.tar.gz");
    r.signature = updtest::base64(signature);
    return r;
  }

  void serve(const std::string& body) { server_.reply("/update.tar.gz", updtest::http_reply("200 OK", body)); }

  // Steps are added to those of earlier calls, so a test that applies more than once clears steps_
  // in between.
  ApplyOutcome apply(const ApplyEnv& e, app_update::UpdateRecord r) {
    return app_update::apply_update_noninteractive(e, std::move(r), [this](std::string_view step, std::string_view msg) {
      steps_.emplace_back(step, msg);
    });
  }

  // Reads a file that lies apart from the executable, so it tells which version's directory tree
  // is in place.
  std::string installed_version() { return testsupport::read_file(app_ / "share/korvane-desktop/python/marker"); }

  // A failure before the backend was stopped: the text (or its start, when it ends in
  // "*"), only the download's progress step, and the backend never asked for anything.
  void expect_failed_before_the_stop(const ApplyOutcome& outcome, const std::string& text) {
    // A fatal assertion leaves only this helper and the calling test goes on, but the checks
    // below, which need a failure to look at, are skipped.
    ASSERT_TRUE(outcome.failed());
    // The text must not be empty, because its last character is read. "transfer closed with *"
    // compares everything before the star and leaves the rest open.
    if (text.back() == '*') {
      EXPECT_THAT(outcome.failed()->text, StartsWith(text.substr(0, text.size() - 1)));
    } else {
      EXPECT_EQ(outcome.failed()->text, text);
    }
    EXPECT_THAT(steps_, ElementsAre(kDownloading));
    EXPECT_TRUE(backend_.seen().empty()) << "the backend was never stopped";
  }

  testsupport::TempDir base_{"kvap"};
  // Built from base_, so it has to be declared after it.
  fs::path app_ = base_ / "app";
  std::string archive_;
  updtest::KeyPair key_ = updtest::KeyPair::generate();
  updtest::Server server_;
  FakeBackend backend_;
  std::vector<Step> steps_;
};


// On success the backend is stopped and not started again, because bringing the application back
// is left to the caller's relaunch.
TEST_F(AppUpdateApply, AGoodArchiveInstallsLeavesTheBackendStoppedAndRelaunches) {
  serve(archive_);
  logging::testing::Capture cap;
  auto outcome = apply(env(), record(key_.sign(archive_)));
  // The outcome is a choice of several kinds, so the message looks at the failure text only if
  // there is one.
  ASSERT_TRUE(outcome.installed()) << (outcome.failed() ? outcome.failed()->text : "");
  EXPECT_THAT(steps_, ElementsAre(kDownloading, kStopping, kInstalling));
  EXPECT_THAT(backend_.seen(), ElementsAre("stop"));
  EXPECT_EQ(installed_version(), "1.2.0");
  // Together with the marker this shows that both the program and its data directory were
  // replaced.
  EXPECT_EQ(testsupport::read_file(app_ / "bin/korvane-desktop"), updtest::executable("1.2.0"));
  EXPECT_TRUE(cap.contains(Level::Info, "Stopping Korvane backend before installing desktop update"));
  EXPECT_TRUE(cap.contains(Level::Info, "Installing desktop update\u2026"));
  EXPECT_TRUE(cap.contains(Level::Info, "Desktop update 1.2.0 installed"));
  EXPECT_TRUE(cap.contains(Level::Info, "Desktop update download complete"));
  EXPECT_EQ(cap.count(Level::Info, "Downloading desktop update:"), 0u) << "a quick download logs no progress line";
  EXPECT_EQ(cap.count(Level::Warn), 0u);
  // The request asked for the archive as bytes.
  ASSERT_FALSE(server_.heads().empty());
  EXPECT_THAT(server_.heads().back(), HasSubstr("Accept: application/octet-stream"));

  // The caller's relaunch: the framework restart on Linux (observed, not carried out).
  std::vector<std::string> relaunch;
  // No spawn_watcher is set at first, which leads to a restart. With one that reports success the
  // process is to exit instead, and with one that reports failure the restart is used again; the
  // list collects all three results in that order.
  platform::RelaunchHooks hooks;
  hooks.exit_zero = [&] { relaunch.push_back("exit 0"); };
  hooks.restart = [&] { relaunch.push_back("restart"); };
  platform::relaunch_for_update(hooks);
  EXPECT_THAT(relaunch, ElementsAre("restart"));
  hooks.spawn_watcher = [] { return true; };
  platform::relaunch_for_update(hooks);
  hooks.spawn_watcher = [] { return false; };
  platform::relaunch_for_update(hooks);
  EXPECT_THAT(relaunch, ElementsAre("restart", "exit 0", "restart"));
}

// Every case fails while the archive is being fetched or verified, which happens before the
// backend is stopped. So the only step seen is the download, and the files stay as they were.
TEST_F(AppUpdateApply, WhatDoesNotDownloadOrVerifyChangesNothingAndKeepsTheBackend) {
  auto other = updtest::KeyPair::generate();
  std::string sig = key_.sign(archive_);
  std::string tampered = sig;
  // One letter changes and the length stays the same. The signature over the archive still
  // matches, so it is the separate signature over the trusted comment that has to catch this.
  tampered.replace(tampered.find("timestamp:"), 10, "timestamq:");
  // The header announces the full archive but only half of it follows before the connection
  // closes, so the client can tell that the transfer is incomplete.
  const std::string truncated = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(archive_.size()) + "\r\n\r\n" + archive_.substr(0, archive_.size() / 2);
  struct Case {
    std::string what;
    std::string whole_reply;
    std::string signature;
    std::string text;  // the outcome text, or its start (ending in "*")
  };
  // The first case signs other data with the right key, the second signs the right data with
  // another key; the two must be told apart in the text. The last two show that a status without a
  // known name still gives a complete message.
  std::vector<Case> cases = {
      {"bad signature", updtest::http_reply("200 OK", archive_), key_.sign(archive_ + "x"),
       "download failed: signature verification failed: the signature does not match the data"},
      {"wrong key id", updtest::http_reply("200 OK", archive_), other.sign(archive_),
       "download failed: signature verification failed: the signature was made with key " + other.key_id_hex() +
           ", not with the update key " + key_.key_id_hex()},
      {"tampered trusted comment", updtest::http_reply("200 OK", archive_), tampered,
       "download failed: signature verification failed: the trusted comment's signature does not match"},
      {"truncated download", truncated, sig, "download failed: transfer closed with *"},
      {"404", updtest::http_reply("404 Not Found", "gone"), sig,
       "download failed: `Download request failed with status: 404 Not Found`"},
      {"unknown status", updtest::http_reply("599 Whatever", "gone"), sig,
       "download failed: `Download request failed with status: 599 <unknown status code>`"},
  };
  // Taken of the whole temporary directory and not just of the installation, so a download or
  // staging directory left beside it would show up as a difference.
  const auto before = updtest::snapshot(base_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    steps_.clear();
    server_.reply("/update.tar.gz", c.whole_reply);
    auto outcome = apply(env(), record(c.signature));
    expect_failed_before_the_stop(outcome, c.text);
    EXPECT_EQ(updtest::snapshot(base_.path()), before);
  }

  // An updater that cannot be made fails the download the same way.
  auto e = env();
  // Here the failure lies in making the updater, before there is a request to send; it must still
  // come out with the download's prefix.
  e.updater = []() -> util::Result<std::shared_ptr<const Updater>> {
    return util::fail("the updater's verification key is unusable");
  };
  steps_.clear();
  EXPECT_EQ(apply(e, record(sig)), (ApplyOutcome{ApplyOutcome::Failed{
                                       "download failed: the updater's verification key is unusable"}}));
  EXPECT_TRUE(backend_.seen().empty());
}

// The check for a needed tool comes first of all: no progress step, no request, no call to the
// backend and not even a log record may precede it.
TEST_F(AppUpdateApply, AMissingPackageToolBlocksBeforeAnything) {
  serve(archive_);
  auto e = env();
  e.blocked = [] {
    // The second argument answers whether a tool is present. Saying no to everything makes the Deb
    // bundle type report dpkg as the missing one.
    return app_update::self_update_blocked(framework::updater::BundleType::Deb, [](std::string_view) { return false; });
  };
  logging::testing::Capture cap;
  auto outcome = apply(e, record(key_.sign(archive_)));
  ASSERT_NE(outcome.blocked(), nullptr);
  EXPECT_EQ(outcome.blocked()->tool, "dpkg");
  EXPECT_TRUE(steps_.empty());
  EXPECT_TRUE(server_.heads().empty()) << "nothing was downloaded";
  EXPECT_TRUE(backend_.seen().empty());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(installed_version(), "1.1.3");

  // With the tool present the update goes ahead.
  e.blocked = [] {
    return app_update::self_update_blocked(framework::updater::BundleType::Deb, [](std::string_view) { return true; });
  };
  // The server still has its reply and the installation is untouched, so the same environment with
  // only this answer changed is enough to install.
  EXPECT_TRUE(apply(e, record(key_.sign(archive_))).installed());
}

// Failing to stop the backend is not a reason to give up: the error becomes a warning, and the
// steps and the installed version are those of a clean stop.
TEST_F(AppUpdateApply, AStopThatTimesOutWarnsAndTheInstallGoesOn) {
  serve(archive_);
  backend_.stop_result = util::fail("Korvane vantor did not stop within 30s");
  logging::testing::Capture cap;
  auto outcome = apply(env(), record(key_.sign(archive_)));
  EXPECT_TRUE(outcome.installed());
  EXPECT_TRUE(cap.contains(Level::Warn, "Error stopping backend before update: Korvane vantor did not stop within 30s"));
  EXPECT_THAT(steps_, ElementsAre(kDownloading, kStopping, kInstalling));
  EXPECT_EQ(installed_version(), "1.2.0");
}

// An update that can never be installed here is refused before anything is downloaded
// or stopped.
TEST_F(AppUpdateApply, AnInstallationThatIsNotTheApplicationsOwnIsRefusedBeforeAnything) {
  serve(archive_);
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string reason;
  };
  // The opening that both refusal reasons share; each case adds what it found wrong.
  const std::string alone = "\"" + app_.string() + "\" is not a directory of this application alone: ";
  std::vector<Case> cases = {
      {"no marker", [&] { fs::remove(app_ / updtest::INSTALL_MARKER); },
       alone + "it holds no \".korvane-desktop-install\" marker"},
      {"another program beside it",
       [&] {
         // The marker is rewritten to list just the program and its data directory. The extra file
         // in bin is then not covered by the list, which is what makes the directory count as
         // shared.
         testsupport::write_file(app_ / updtest::INSTALL_MARKER,
                                 "korvane-desktop-install 1\nbin/korvane-desktop\nshare/korvane-desktop\n");
         testsupport::write_file(app_ / "bin/other-tool", "other program");
       },
       alone + "\"bin/other-tool\" was not put there by its install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes the installation anew for each case. The snapshot is taken after arrange(), so it
    // includes the case's own change and any later difference comes from the update.
    updtest::write_installation(app_, "1.1.3");
    c.arrange();
    const auto before = updtest::snapshot(base_.path());
    steps_.clear();
    // A new capture in each round, so the message found must come from this case.
    logging::testing::Capture cap;
    auto outcome = apply(env(), record(key_.sign(archive_)));
    ASSERT_NE(outcome.refused(), nullptr);
    EXPECT_EQ(outcome.refused()->reason, c.reason);
    EXPECT_TRUE(steps_.empty());
    EXPECT_TRUE(server_.heads().empty()) << "nothing was downloaded";
    EXPECT_TRUE(backend_.seen().empty()) << "the backend was never stopped";
    // A refusal is logged as information, not as an error, and carries the same reason as the
    // outcome.
    EXPECT_TRUE(cap.contains(Level::Info, "Not installing desktop update 1.2.0: " + c.reason));
    EXPECT_EQ(updtest::snapshot(base_.path()), before);
  }

  // No install target at all (a shared prefix such as /usr/local): the same.
  framework::updater::UpdaterConfig c;
  c.endpoints = {server_.url("/latest.json")};
  c.pubkey = key_.manifest_form();
  c.current_version = "1.1.3";
  // An error is given in place of an install target. Creating the updater still succeeds, as the
  // dereference below relies on; the error surfaces only when an update is applied.
  c.install_target_error = util::Error("\"/usr/local\" is not a directory of this application alone");
  auto shared = std::make_shared<const Updater>(std::move(*Updater::create(std::move(c))));
  // The reason must be the configured error text, with nothing added.
  EXPECT_EQ(apply(env(shared), record(key_.sign(archive_))),
            (ApplyOutcome{ApplyOutcome::Refused{"\"/usr/local\" is not a directory of this application alone"}}));
  EXPECT_TRUE(server_.heads().empty());
  EXPECT_TRUE(backend_.seen().empty());
}

// The signature text is read, and its key checked, before the download starts.
TEST_F(AppUpdateApply, ASignatureThatCannotVerifyDownloadsNothing) {
  serve(archive_);
  auto other = updtest::KeyPair::generate();
  // One text is no signature at all; the other is well formed but made with a different key, which
  // can be seen from the key id it carries without having the archive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage",
       "download failed: signature verification failed: invalid signature: neither a minisign signature nor the "
       "Base64 of one"},
      {other.sign(archive_), "download failed: signature verification failed: the signature was made with key " +
                                 other.key_id_hex() + ", not with the update key " + key_.key_id_hex()},
  };
  for (const auto& [signature, text] : cases) {
    SCOPED_TRACE(text);
    steps_.clear();
    auto r = record("");
    // The garbage goes in as it is, while the real signature is encoded the way a feed would carry
    // it.
    r.signature = signature == "garbage" ? signature : updtest::base64(signature);
    auto outcome = apply(env(), r);
    ASSERT_TRUE(outcome.failed());
    EXPECT_EQ(outcome.failed()->text, text);
    // The download step is announced before the signature is read, so it appears although no
    // request follows.
    EXPECT_THAT(steps_, ElementsAre(kDownloading));
    // The server is shared by both cases and keeps its list of requests, so this covers the
    // earlier round too.
    EXPECT_TRUE(server_.heads().empty()) << "no download request reached the server";
    EXPECT_TRUE(backend_.seen().empty());
  }
}

// The update is unpacked and its executable run while the backend still runs: what fails
// there never stops it.
TEST_F(AppUpdateApply, StagedUpdatesThatCannotBeInstalledNeverStopTheBackend) {
  // Builds a complete 1.2.0 installation with only the program replaced. It relies on the helper
  // listing the executable as its first entry.
  auto with_exe = [](std::string script, int mode) {
    auto entries = updtest::installation_entries("1.2.0");
    entries[0] = updtest::file("bin/korvane-desktop", std::move(script), mode);
    return updtest::make_archive(entries);
  };
  struct Case {
    std::string what;
    std::string archive;
    std::string required;
    std::string text;  // the outcome text, or its start (ending in "*")
  };
  // The first case uses the good archive and asks for a file it lacks. The other two change the
  // program alone: one loses its execute bit, the other starts but exits with 127.
  const std::vector<Case> cases = {
      {"the wrong shape", archive_, "bin/not-there",
       "install failed: the update archive holds no file \"bin/not-there\""},
      {"no execute bit", with_exe(updtest::executable("1.2.0"), 0644), "bin/korvane-desktop",
       "install failed: the update archive's \"bin/korvane-desktop\" is not executable"},
      {"an executable that cannot run", with_exe("#!/bin/sh\nexit 127\n", 0755), "bin/korvane-desktop",
       "install failed: the new version does not run: *"},
  };
  const auto before = updtest::snapshot(base_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.archive);
    steps_.clear();
    logging::testing::Capture cap;
    // Each archive gets its own valid signature, so verification passes and the failure has to
    // come from unpacking or from the trial run.
    auto outcome = apply(env(updater(c.required)), record(key_.sign(c.archive)));
    expect_failed_before_the_stop(outcome, c.text);
    // "install failed: " is 16 characters long; the log line has its own opening and repeats only
    // what follows.
    EXPECT_TRUE(cap.contains(Level::Error, "Desktop update install failed: " + outcome.failed()->text.substr(16)));
    EXPECT_EQ(updtest::snapshot(base_.path()), before);
  }
}

// A new version that runs from the staging directory but not from its place: the swap is
// undone, the previous installation stays, and the backend is started again.
TEST_F(AppUpdateApply, AFailingSwapPutsThePreviousInstallationBackAndStartsTheBackend) {
  auto entries = updtest::installation_entries("1.2.0");
  // The script looks at the path it was started by. Under a directory whose name begins with
  // ".app.update-" it exits with 0, so the trial run in staging passes; anywhere else it prints
  // "no display" and exits with 1, so the run after the swap fails.
  entries[0] = updtest::file(
      "bin/korvane-desktop", "#!/bin/sh\ncase \"$0\" in */.app.update-*) exit 0 ;; esac\necho 'no display' >&2\nexit 1\n",
      0755);
  const std::string archive = updtest::make_archive(entries);
  serve(archive);
  // The path in the text is the final one, which shows that it was the run in place that failed
  // and not the one in staging.
  const std::string failure = "install failed: the new version does not run: \"" + app_.string() +
                              "/bin/korvane-desktop\" api version: exit status: 1: no display";
  const auto before = updtest::snapshot(base_.path());
  {
    logging::testing::Capture cap;
    auto outcome = apply(env(), record(key_.sign(archive)));
    ASSERT_TRUE(outcome.failed());
    EXPECT_EQ(outcome.failed()->text, failure);
    EXPECT_THAT(steps_, ElementsAre(kDownloading, kStopping, kInstalling));
    // The start undoes the stop: after a failed install there is no relaunch to bring the backend
    // back.
    EXPECT_THAT(backend_.seen(), ElementsAre("stop", "start"));
    EXPECT_TRUE(cap.contains(Level::Error, "Desktop update install failed: " + failure.substr(16)));
    EXPECT_TRUE(cap.contains(Level::Info, "Restarting Korvane backend after desktop update"));
    EXPECT_EQ(cap.count(Level::Warn), 0u);
    // Equality over the whole directory covers both the restored installation and the removal of
    // the staging directory.
    EXPECT_EQ(updtest::snapshot(base_.path()), before);
  }
  // A restore that fails too: a WARN, the same outcome text.
  backend_.start_result = util::fail("Korvane vantor failed to start");
  steps_.clear();
  logging::testing::Capture cap;
  auto outcome = apply(env(), record(key_.sign(archive)));
  ASSERT_TRUE(outcome.failed());
  // The failed restart is only logged; the outcome keeps naming the install failure that came
  // first.
  EXPECT_EQ(outcome.failed()->text, failure);
  EXPECT_TRUE(cap.contains(Level::Warn, "Failed to restart backend after update: Korvane vantor failed to start"));

  // Without an application state: no stop, no restore.
  backend_.calls.clear();
  // A separate capture, so the restart line logged in the previous round cannot be found in it.
  logging::testing::Capture cap2;
  // The null updater selects the default one, and false leaves the environment without a backend
  // to stop or start.
  outcome = apply(env(nullptr, false), record(key_.sign(archive)));
  ASSERT_TRUE(outcome.failed());
  EXPECT_TRUE(cap2.contains(Level::Warn, "App state unavailable; installing update without stopping backend"));
  EXPECT_FALSE(cap2.contains(Level::Info, "Restarting Korvane backend after desktop update"));
  EXPECT_TRUE(backend_.seen().empty());
  // The swap is undone even when there was no backend to look after.
  EXPECT_EQ(updtest::snapshot(base_.path()), before);
}

// The running test program is no installation of the application: the application's own
// entry refuses at once, without a request.
TEST_F(AppUpdateApply, TheApplicationEntryRefusesWhatIsNotAnInstallation) {
  // If a request were sent after all, this reply would turn the outcome into a failed download,
  // which the check for a refusal would notice.
  server_.reply("/update.tar.gz", updtest::http_reply("404 Not Found", "gone"));
  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);
  auto outcome = app_update::apply_update_noninteractive(app, record(key_.sign(archive_)), app_update::no_progress);
  ASSERT_NE(outcome.refused(), nullptr);
  // Only part of the reason is compared, because the directory it names depends on where the test
  // program lies.
  EXPECT_THAT(outcome.refused()->reason, HasSubstr("is not a directory of this application alone"));
  EXPECT_TRUE(server_.heads().empty());
}

// The expected texts are built from the same translation keys, so the test checks which form is
// chosen and how the notes are cut, not the wording.
TEST(AppUpdatePrompt, NotesAreTrimmedAndCutAt800Characters) {
  auto with_notes = [](const std::string& notes) {
    return i18n::t_with("app_update.prompt_with_notes", {{"new", "1.2.0"}, {"current", "1.1.3"}, {"notes", notes}});
  };
  const std::string plain = i18n::t_with("app_update.prompt", {{"new", "1.2.0"}, {"current", "1.1.3"}});
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string what;
    std::string notes;
    std::string expected;
  };
  // The limit counts characters and not bytes: 800 two-byte letters are 1600 bytes and stay whole,
  // and of 801 four-byte characters exactly 800 remain, none split. Trimming comes before
  // counting, so 800 characters with two spaces before and a line feed after, 803 in all, are not
  // cut. Notes that trim to nothing give the prompt without notes.
  std::vector<Case> cases = {
      {"empty", "", plain},
      {"white space only", " \t\n\u3000\u00a0 ", plain},
      {"trimmed", "\n  Fixes.\u2003\n", with_notes("Fixes.")},
      {"800 characters", repeat("a", 800), with_notes(repeat("a", 800))},
      {"801 characters", repeat("a", 801), with_notes(repeat("a", 800) + "\n\u2026")},
      {"800 multi-byte characters", repeat("\u00e9", 800), with_notes(repeat("\u00e9", 800))},
      {"801 four-byte characters", repeat("\U0001F600", 801), with_notes(repeat("\U0001F600", 800) + "\n\u2026")},
      {"800 after trimming", "  " + repeat("\u4e2d", 800) + "\n", with_notes(repeat("\u4e2d", 800))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The current version comes first and the new one second, the reverse of the order in the
    // translation arguments above.
    EXPECT_EQ(app_update::format_update_prompt("1.1.3", "1.2.0", c.notes), c.expected);
  }
}

TEST(AppUpdateShowError, TitlesEveryErrorAsAFailedCheck) {
  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);
  // The call is made from a second thread, and the join ensures that it has returned before the
  // journal is read.
  std::thread([&] { app_update::show_error(app, "install failed: disk full"); }).join();
  auto dialogs = backend->journal_of("dialog");
  ASSERT_EQ(dialogs.size(), 1u);
  // The title speaks of a failed check even though the text is about an install.
  EXPECT_EQ(dialogs[0].as_object().find("title")->as_string(), i18n::t("update.check_failed_title"));
  EXPECT_EQ(dialogs[0].as_object().find("text")->as_string(), "install failed: disk full");
  EXPECT_EQ(dialogs[0].as_object().find("kind")->as_string(), "error");
}

TEST(DesktopUpdateAvailable, ReportsTheFeedsAnswer) {
  updtest::Server server;
  auto kp = updtest::KeyPair::generate();
  // Makes an updater that believes it is the given version; the server's reply at the time of the
  // check decides the rest.
  auto make = [&](std::string current) {
    framework::updater::UpdaterConfig c;
    c.endpoints = {server.url("/latest.json")};
    c.pubkey = kp.public_line();
    c.current_version = std::move(current);
    // Fixed, so that the feed's "linux-x86_64" entry applies on whatever machine the test runs.
    c.platform = {"linux", "x86_64", std::nullopt};
    return Updater::create(std::move(c));
  };
  // The signature is a mere placeholder: the check compares versions and neither downloads nor
  // verifies the archive.
  server.reply("/latest.json", updtest::http_reply("200 OK", "{\"version\":\"1.2.0\",\"platforms\":{\"linux-x86_64\":"
                                                             "{\"url\":\"https://h/u.tar.gz\",\"signature\":\"s\"}}}"));
  using control::protocol::ComponentUpdate;
  using control::update_check::desktop_update_available;
  // The fields are, in order, whether an update is available, the installed version, the latest
  // version and the error.
  EXPECT_EQ(desktop_update_available("1.1.3", make("1.1.3")), (ComponentUpdate{true, "1.1.3", "1.2.0", std::nullopt}));
  EXPECT_EQ(desktop_update_available("1.2.0", make("1.2.0")), (ComponentUpdate{false, "1.2.0", "1.2.0", std::nullopt}));
  // An empty 204 answer means that there is nothing newer, so the installed version is also
  // reported as the latest.
  server.reply("/latest.json", updtest::http_reply("204 No Content", ""));
  EXPECT_EQ(desktop_update_available("1.1.3", make("1.1.3")), (ComponentUpdate{false, "1.1.3", "1.1.3", std::nullopt}));

  server.reply("/latest.json", updtest::http_reply("500 Internal Server Error", "oops"));
  auto failed = desktop_update_available("1.1.3", make("1.1.3"));
  EXPECT_FALSE(failed.available);
  EXPECT_EQ(failed.installed, "1.1.3");
  // After an error the latest version stays empty and is not filled with the installed one, so a
  // failed check cannot be read as being up to date.
  EXPECT_EQ(failed.latest, std::nullopt);
  ASSERT_TRUE(failed.error);
  EXPECT_THAT(*failed.error, HasSubstr("500"));

  // An updater that could not be made is handed over as an error; the result carries its text
  // unchanged beside the installed version.
  util::Result<Updater> none = util::fail("the updater has no update feed endpoint");
  EXPECT_EQ(desktop_update_available("1.1.3", none),
            (ComponentUpdate{false, "1.1.3", std::nullopt, "the updater has no update feed endpoint"}));
}

}  // namespace
