/*
 * Checks how the update checker picks a target version from a package index and how it reports
 * failures. Nearly every test starts a local server, points a checker at its base URL and compares
 * the returned version or error, often with the log records captured meanwhile. The index server
 * builds its documents from added releases, or serves a fixed body set for a route; raw servers
 * stand in where a connection must stall. Releases, routes and environment overrides have to be in
 * place before the check that should see them, as each check fetches the document again.
 */
#include "update/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "logging/log.h"
#include "manifest/manifest.h"
#include "support/test_support.h"
#include "support/test_world.h"
#include "update/raw_server.h"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using logging::testing::Capture;
using logging::testing::Record;
using settings::Backend;
using settings::ReleaseChannel;
using ::testing::HasSubstr;
using update::UpdateChecker;

// Request paths below the base URL, used both to count hits and to replace the served document.
constexpr const char* kKorvaneJson = "/pypi/korvane/json";
constexpr const char* kVantorJson = "/pypi/korvane-vantor/json";

// The defaults suit tests that expect a full answer; the failure tests pass a short time-out or a
// small body cap to reach those limits quickly.
UpdateChecker checker_for(const std::string& base, std::chrono::milliseconds timeout = 10s,
                          std::uint64_t max_body = update::INDEX_MAX_BODY) {
  return UpdateChecker(update::CheckerOptions{base, timeout, max_body});
}

// The records of the checker, in order.
std::vector<Record> checker_records(const Capture& cap) {
  // Records from other targets are dropped, so that whole lists can be compared exactly. `rfind`
  // with position 0 tests for a prefix only, which lets targets nested under the update module
  // through.
  std::vector<Record> out;
  for (auto& r : cap.records())
    if (r.target.rfind("korvane_desktop::update", 0) == 0) out.push_back(r);
  return out;
}

// Dashes separate the fields of a wheel name, so those inside the distribution name turn into
// underscores: "korvane-vantor" at "2025.2.0" gives "korvane_vantor-2025.2.0-py3-none-any.whl".
std::string wheel_name(const std::string& dist, const std::string& version) {
  std::string name = dist;
  for (auto& c : name)
    if (c == '-') c = '_';
  return name + "-" + version + "-py3-none-any.whl";
}

void add(testworld::IndexServer& index, const std::string& dist, const std::string& version, bool yanked = false) {
  index.add_file(dist, version, wheel_name(dist, version), yanked);
}

// The stable target is the version the index names in `info`, while the beta target comes from the
// release keys. Of the four releases, 2025.3.0rc1 sorts highest, yet the beta channel has to stop
// at 2025.3.0b1.
TEST(UpdateChecker, StableAndBetaTargetsOfTheCoreTool) {
  testworld::IndexServer index;
  add(index, "korvane", "2025.1.0");
  add(index, "korvane", "2025.2.0");
  add(index, "korvane", "2025.3.0b1");
  add(index, "korvane", "2025.3.0rc1");  // not a beta: never a beta target
  index.set_info_version("korvane", "2025.2.0");
  auto checker = checker_for(index.base_url());

  Capture cap;
  auto stable = checker.check(ReleaseChannel::Stable);
  ASSERT_TRUE(stable) << stable.error().chain();
  EXPECT_EQ(*stable, "2025.2.0");
  auto beta = checker.check(ReleaseChannel::Beta);
  ASSERT_TRUE(beta) << beta.error().chain();
  EXPECT_EQ(*beta, "2025.3.0b1");

  auto records = checker_records(cap);
  std::vector<Record> expected = {
      {Level::Debug, "korvane_desktop::update::checker", "Checking for stable Korvane updates on PyPI"},
      {Level::Info, "korvane_desktop::update::checker", "Latest stable Korvane version on PyPI: 2025.2.0"},
      {Level::Debug, "korvane_desktop::update::checker", "Checking for beta Korvane updates on PyPI"},
      {Level::Info, "korvane_desktop::update::checker", "Beta channel target Korvane version: 2025.3.0b1"},
  };
  // The comparison covers order, level, target and text, so an added or reworded log line in the
  // checker fails here.
  EXPECT_EQ(records, expected);
  EXPECT_EQ(index.hits(kKorvaneJson), 2) << "nothing is cached";
}

// A beta counts only if it is newer than the stable version and has at least one file that is not
// yanked. In the second case 2025.3.0b2 has two yanked files and drops out, which leaves
// 2025.3.0b1; with no beta left, the target is the stable version.
TEST(UpdateChecker, BetaTargetsSkipYankedFilesAndOlderBetas) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<bool>>> releases;  // key -> yanked flags of its files
    const char* info;
    const char* target;
  } cases[] = {
      {"no newer beta", {{"2025.2.0", {false}}, {"2025.2.0b1", {false}}, {"2025.1.0b3", {false}}}, "2025.2.0",
       "2025.2.0"},
      {"newest beta all yanked", {{"2025.2.0", {false}}, {"2025.3.0b2", {true, true}}, {"2025.3.0b1", {false}}},
       "2025.2.0", "2025.3.0b1"},
      {"one file of a beta yanked", {{"2025.2.0", {false}}, {"2025.3.0b2", {true, false}}}, "2025.2.0", "2025.3.0b2"},
      {"only beta yanked", {{"2025.2.0", {false}}, {"2025.3.0b1", {true}}}, "2025.2.0", "2025.2.0"},
      {"beta without files", {{"2025.2.0", {false}}, {"2025.3.0b1", {}}}, "2025.2.0", "2025.2.0"},
  };
  for (const auto& c : cases) {
    // Releases add up in a server, so each case needs its own.
    testworld::IndexServer index;
    for (const auto& [key, files] : c.releases) {
      // The loop below adds nothing for a release without files, so its key has to be put into the
      // document separately.
      if (files.empty()) index.add_empty_release("korvane", key);
      for (size_t i = 0; i < files.size(); ++i)
        index.add_file("korvane", key, "korvane-" + key + "-" + std::to_string(i) + ".tar.gz", files[i]);
    }
    index.set_info_version("korvane", c.info);
    Capture cap;
    auto target = checker_for(index.base_url()).check(ReleaseChannel::Beta);
    ASSERT_TRUE(target) << c.name << ": " << target.error().chain();
    EXPECT_EQ(*target, c.target) << c.name;
    EXPECT_TRUE(cap.contains(Level::Info, std::string("Beta channel target Korvane version: ") + c.target)) << c.name;
  }
}

// The backend's beta line accepts more than the core tool's beta channel: release candidates and
// development releases count too. The yanked 2025.4.0.dev1, the empty 2025.5.0 and the key
// "latest" are passed over, which leaves 2025.3.0rc1 as the highest.
TEST(UpdateChecker, BackendLines) {
  testworld::IndexServer index;
  add(index, "korvane-vantor", "2025.2.0");
  add(index, "korvane-vantor", "2025.3.0rc1");
  add(index, "korvane-vantor", "2025.4.0.dev1", /*yanked=*/true);
  index.add_empty_release("korvane-vantor", "2025.5.0");
  index.add_file("korvane-vantor", "latest", "korvane_vantor-latest.tar.gz");  // not a release key
  index.set_info_version("korvane-vantor", "2025.2.0");
  auto checker = checker_for(index.base_url());

  Capture cap;
  auto stable = checker.check_vantor(Backend::VantorStable);
  ASSERT_TRUE(stable) << stable.error().chain();
  EXPECT_EQ(*stable, "2025.2.0");
  auto beta = checker.check_vantor(Backend::VantorBeta);
  ASSERT_TRUE(beta) << beta.error().chain();
  EXPECT_EQ(*beta, "2025.3.0rc1");
  std::vector<Record> expected = {
      {Level::Info, "korvane_desktop::update::checker",
       "Latest korvane-vantor version on PyPI (Korvane Vantor (stable)): 2025.2.0"},
      {Level::Info, "korvane_desktop::update::checker",
       "Latest korvane-vantor version on PyPI (Korvane Vantor (beta)): 2025.3.0rc1"},
  };
  EXPECT_EQ(checker_records(cap), expected);
  EXPECT_EQ(index.hits(kVantorJson), 2);
  // The backend check must ask for its own package only.
  EXPECT_EQ(index.hits(kKorvaneJson), 0);

  // Development releases count on the beta line.
  add(index, "korvane-vantor", "2025.4.0.dev2");
  // The release was added after the earlier checks, so this also shows that the same checker reads
  // the index anew. 2025.4.0.dev2 sorts above 2025.3.0rc1 because its release number is higher.
  EXPECT_EQ(checker.check_vantor(Backend::VantorBeta).value_or("?"), "2025.4.0.dev2");

  // No usable release at all: the index's own version.
  testworld::IndexServer bare;
  add(bare, "korvane-vantor", "2025.3.0", /*yanked=*/true);
  bare.add_empty_release("korvane-vantor", "2025.4.0");
  // This version is not among the releases, so it can only have come from `info`.
  bare.set_info_version("korvane-vantor", "2025.1.0");
  EXPECT_EQ(checker_for(bare.base_url()).check_vantor(Backend::VantorBeta).value_or("?"), "2025.1.0");
}

TEST(UpdateChecker, DevChannelMakesNoRequest) {
  testworld::IndexServer index;
  add(index, "korvane", "2025.2.0");
  auto checker = checker_for(index.base_url());
  Capture cap;
  // Success with an empty optional means there is no version to compare, which callers must keep
  // apart from a failed check. The index does hold a release, so an empty result cannot be blamed
  // on an empty index.
  auto r = checker.check(ReleaseChannel::Dev);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(index.hits().empty()) << index.log();
  std::vector<Record> expected = {
      {Level::Debug, "korvane_desktop::update::checker", "Dev channel: skipping version-based update check"}};
  EXPECT_EQ(checker_records(cap), expected);
}

// The causes are compared word for word, positions included. Columns count from 1 and mostly point
// at the last character read: in "info twice" the second `"info"` key ends at column 30. A missing
// field is reported at the closing brace of its object, and an empty body at column 0.
TEST(UpdateChecker, MalformedDocumentsFailUnderTheParseContext) {
  struct Case {
    const char* name;
    std::string body;
    std::string cause;
  } cases[] = {
      {"info twice", R"({"info":{"version":"1"},"info":{"version":"2"},"releases":{}})",
       "duplicate field `info` at line 1 column 30"},
      {"releases twice", R"({"releases":{},"info":{"version":"1"},"releases":{}})",
       "duplicate field `releases` at line 1 column 48"},
      {"version twice", R"({"info":{"version":"1","version":"2"},"releases":{}})",
       "duplicate field `version` at line 1 column 32"},
      {"yanked twice", R"({"info":{"version":"1"},"releases":{"1":[{"yanked":true,"yanked":false}]}})",
       "duplicate field `yanked` at line 1 column 64"},
      {"version a number", R"({"info":{"version":5},"releases":{}})",
       "invalid type: integer `5`, expected a string at line 1 column 20"},
      {"info a string", R"({"info":"1.0","releases":{}})",
       "invalid type: string \"1.0\", expected struct PyPIInfo at line 1 column 13"},
      {"releases a list", R"({"info":{"version":"1"},"releases":[]})",
       "invalid type: sequence, expected a map at line 1 column 37"},
      {"files a map", R"({"info":{"version":"1"},"releases":{"1":{}}})",
       "invalid type: map, expected a sequence at line 1 column 42"},
      {"file a string", R"({"info":{"version":"1"},"releases":{"1":["x.whl"]}})",
       "invalid type: string \"x.whl\", expected struct PyPIRelease at line 1 column 48"},
      {"yanked a string", R"({"info":{"version":"1"},"releases":{"1":[{"yanked":"no"}]}})",
       "invalid type: string \"no\", expected a boolean at line 1 column 55"},
      {"yanked null", R"({"info":{"version":"1"},"releases":{"1":[{"yanked":null}]}})",
       "invalid type: null, expected a boolean at line 1 column 55"},
      {"document a list", "[]", "invalid type: sequence, expected struct PyPIResponse at line 1 column 2"},
      {"trailing text", R"({"info":{"version":"1"},"releases":{}} x)", "trailing characters at line 1 column 40"},
      {"second document", "{\"info\":{\"version\":\"1\"},\"releases\":{}}\n{}", "trailing characters at line 2 column 1"},
      {"info without version", R"({"info":{"name":"korvane"},"releases":{}})",
       "missing field `version` at line 1 column 26"},
      {"no releases", R"({"info":{"version":"1"}})", "missing field `releases` at line 1 column 24"},
      {"no info", R"({"releases":{}})", "missing field `info` at line 1 column 15"},
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"cut short", R"({"info":{"version":"1"},"rel)", "EOF while parsing a string at line 1 column 28"},
  };
  testworld::IndexServer index;
  auto checker = checker_for(index.base_url());
  for (const auto& c : cases) {
    // Replacing the route is enough to switch documents on one server and one checker, since no
    // response is cached.
    index.set_route(kKorvaneJson, 200, c.body);
    Capture cap;
    auto r = checker.check(ReleaseChannel::Stable);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain(), "Failed to parse PyPI response for korvane: " + c.cause) << c.name;
    // Formatting an error prints its outermost context alone; the parser's cause appears only in
    // the chain.
    EXPECT_EQ(fmt::format("{}", r.error()), "Failed to parse PyPI response for korvane") << c.name;
    EXPECT_EQ(cap.count(Level::Info), 0u) << c.name << ": failures are not logged";
  }
}

TEST(UpdateChecker, ExtraMembersAreSkippedAndMissingYankedIsFalse) {
  testworld::IndexServer index;
  // Members the records do not list, at every level, of every type and nested deeply.
  index.set_route(kVantorJson, 200, R"({
    "last_serial": 123, "urls": [{"url": "https://files.example/x.whl", "yanked": "not read here"}],
    "info": {"name": "korvane-vantor", "version": "2025.2.0", "yanked": "x", "requires_dist": null,
             "classifiers": ["A", "B"], "project_urls": {"Home": "https://example.invalid"}},
    "vulnerabilities": [],
    "releases": {
      "2025.2.0": [{"filename": "a.whl", "digests": {"sha256": "00"}, "size": 10, "yanked_reason": null}],
      "2025.3.0b1": [{"filename": "b.whl", "deep": [[[{"a": [1, 2.5, -3, true, false, null]}]]]}],
      "2025.4.0": [{"filename": "c.whl", "yanked": true}]
    },
    "ignored": {"releases": 5}
  }
)");
  auto checker = checker_for(index.base_url());
  auto doc = checker.fetch_pypi("korvane-vantor");
  ASSERT_TRUE(doc) << doc.error().chain();
  EXPECT_EQ(doc->info.version, "2025.2.0");
  // The sizes are asserted first, because `at` throws on a missing key and indexing an empty file
  // list is undefined.
  ASSERT_EQ(doc->releases.size(), 3u);
  ASSERT_EQ(doc->releases.at("2025.3.0b1").size(), 1u);
  EXPECT_FALSE(doc->releases.at("2025.3.0b1")[0].yanked) << "a missing yanked counts false";
  EXPECT_TRUE(doc->releases.at("2025.4.0")[0].yanked);
  // 2025.4.0 is yanked, and 2025.3.0b1 has no `yanked` member and so counts as available. Reading
  // a missing member as true would give 2025.2.0 here.
  EXPECT_EQ(checker.check_vantor(Backend::VantorBeta).value_or("?"), "2025.3.0b1");

  // The documents the test index serves carry all the usual file details.
  testworld::IndexServer real;
  add(real, "korvane", "2025.2.0");
  auto served = checker_for(real.base_url()).fetch_pypi("korvane");
  ASSERT_TRUE(served) << served.error().chain();
  EXPECT_EQ(served->info.version, "2025.2.0");
}

// The HTTP status does not decide the outcome: the body of a 404 or 503 goes to the parser like
// any other. The JSON message parses as an object and fails for lack of `info`, while the HTML
// page fails at its first character.
TEST(UpdateChecker, ErrorPagesAreParseFailures) {
  testworld::IndexServer index;
  auto checker = checker_for(index.base_url());
  // Unknown package: the index answers 404 with a JSON message.
  auto unknown = checker.check_vantor(Backend::VantorStable);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(),
            "Failed to parse PyPI response for korvane-vantor: missing field `info` at line 1 column 24");

  // An HTML error page, and a server error.
  index.set_route(kKorvaneJson, 404, "<html>Not Found</html>\n", "text/html");
  // Started after the unknown-package check, so the level test at the end covers the HTML and 503
  // checks alone.
  Capture cap;
  auto html = checker.check(ReleaseChannel::Beta);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().chain(), "Failed to parse PyPI response for korvane: expected value at line 1 column 1");
  index.set_route(kKorvaneJson, 503, "", "text/plain");
  auto down = checker.check(ReleaseChannel::Stable);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Failed to parse PyPI response for korvane");

  // Only the DEBUG lines: a failure is returned, not logged.
  for (const auto& r : checker_records(cap)) EXPECT_EQ(r.level, Level::Debug) << r.message;
}

// The package path is appended to the base URL's own path instead of replacing it. With an empty
// `releases` map the stable target still resolves, as it is taken from `info`.
TEST(UpdateChecker, BaseUrlWithAPathPrefix) {
  testworld::IndexServer index;
  index.set_route("/mirror/pypi/korvane/json", 200, R"({"info":{"version":"2025.9.0"},"releases":{}})");
  auto r = checker_for(index.base_url() + "/mirror").check(ReleaseChannel::Stable);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "2025.9.0");
  EXPECT_EQ(index.hits("/mirror/pypi/korvane/json"), 1);
}

TEST(UpdateChecker, DefaultCheckerUsesTheManifestIndexAndItsOverride) {
  testworld::IndexServer index;
  add(index, "korvane-vantor", "2025.2.0");
  {
    // Set before the checker is built and kept until the check is done. The inner block restores
    // the variable before the refused value is set.
    testsupport::ScopedEnv env(manifest::INDEX_URL_ENV, index.base_url());
    UpdateChecker checker;
    EXPECT_EQ(checker.check_vantor(Backend::VantorStable).value_or("?"), "2025.2.0");
    EXPECT_EQ(index.hits(kVantorJson), 1);
  }
  // A refused override sends nothing anywhere: every fetch fails with the reason.
  testsupport::ScopedEnv env(manifest::INDEX_URL_ENV, "http://example.invalid");
  // Building a checker with a refused override does not throw; the reason surfaces only in the
  // error chain of a fetch.
  UpdateChecker checker;
  auto r = checker.check(ReleaseChannel::Stable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to fetch PyPI info for korvane");
  EXPECT_THAT(r.error().chain(), HasSubstr("KORVANE_DESKTOP_INDEX_URL must be an https URL"));
}

// A failure before a response head arrives is reported under the fetch context, not the parse
// context. The three cases are a silent server, a closed port and a URL scheme that cannot be
// used.
TEST(UpdateChecker, TransportFailuresAreFetchErrors) {
  // A server that accepts the connection and never answers.
  rawserver::RawServer silent;
  auto start = std::chrono::steady_clock::now();
  Capture cap;
  auto r = checker_for("http://127.0.0.1:" + std::to_string(silent.port()), 200ms).check(ReleaseChannel::Stable);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to fetch PyPI info for korvane");
  EXPECT_THAT(r.error().chain(), HasSubstr("Timeout was reached"));
  EXPECT_EQ(r.error().os_error(), ETIMEDOUT);
  // The lower bound shows that the checker really waited and did not fail at once. The upper bound
  // lies below the default of 10 s, so the 200 ms passed in must have been applied.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(cap.count(Level::Info), 0u);

  // Nothing listening.
  auto refused = checker_for("http://127.0.0.1:" + std::to_string(testworld::free_port())).check_vantor(Backend::VantorBeta);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to fetch PyPI info for korvane-vantor");

  // An unusable URL.
  auto unusable = checker_for("gopher://127.0.0.1").fetch_pypi("korvane");
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message(), "Failed to fetch PyPI info for korvane");
}

// Once the head has arrived, a failure while reading the body falls under the parse context, even
// when its cause is a time-out. The system error is kept, so a caller can still recognise
// ETIMEDOUT.
TEST(UpdateChecker, BodyFailuresAreParseErrors) {
  // The head arrives, then the body stalls past the time-out.
  rawserver::RawServer stall([](int fd, const std::string&) {
    // The head promises 500 bytes but only the 7 of `{"info"` follow, so the client goes on
    // waiting for the rest.
    rawserver::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"info\"");
    // The connection has to stay open: closing it would end the transfer early instead of letting
    // the time-out expire.
    rawserver::hang(fd);
  });
  auto stalled = checker_for("http://127.0.0.1:" + std::to_string(stall.port()), 300ms).fetch_pypi("korvane");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "Failed to parse PyPI response for korvane");
  EXPECT_EQ(stalled.error().os_error(), ETIMEDOUT);

  // A body over the cap (a small one injected here; 64 MiB by default).
  testworld::IndexServer index;
  // Trailing spaces are valid JSON whitespace, so the 45-byte document grows to 5045 bytes without
  // changing its meaning.
  std::string padding(5000, ' ');
  index.set_route(kKorvaneJson, 200, R"({"info":{"version":"2025.2.0"},"releases":{}})" + padding);
  auto capped = checker_for(index.base_url(), 10s, 1000).check(ReleaseChannel::Stable);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().chain(),
            "Failed to parse PyPI response for korvane: the response body is larger than 1000 bytes");
  // The same body passes under the default cap, which shows that its size alone caused the failure
  // above.
  auto whole = checker_for(index.base_url()).check(ReleaseChannel::Stable);
  ASSERT_TRUE(whole) << whole.error().chain();
  EXPECT_EQ(*whole, "2025.2.0");
  EXPECT_EQ(update::INDEX_MAX_BODY, 64u * 1024 * 1024);
}

}  // namespace
