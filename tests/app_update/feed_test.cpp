/*
 * Tests how an update feed becomes an update offer, first step by step and then as a whole. The
 * early tests call parsing, placeholder filling, version comparison and entry selection directly,
 * mostly on documents built by feed_json and entry. The AppUpdateCheck tests run an Updater
 * against a local server, where check fills the endpoint's placeholders, fetches the document and
 * selects from it. Selection and check have three outcomes: an error, success without an update,
 * and success with a record, which is why the tests look at both r and *r.
 */
#include "framework/updater/feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_update/support.h"
#include "framework/app_handle.h"
#include "framework/updater/updater.h"
#include "manifest/manifest.h"
#include "support/test_support.h"

namespace {

using framework::updater::Platform;
using framework::updater::Updater;
using framework::updater::UpdaterConfig;
using ::testing::HasSubstr;

// The result is dereferenced unchecked, so text has to be a valid semantic version.
manifest::SemVer semver(const char* text) { return *manifest::SemVer::parse(text); }

// The third field is the bundle type: with it the key linux-x86_64-appimage is tried before
// linux-x86_64, without it only the latter.
const Platform kLinuxAppImage{"linux", "x86_64", "appimage"};
const Platform kLinuxPlain{"linux", "x86_64", std::nullopt};

// The extra text lands directly before platforms and so must be empty or end with a comma. Nothing
// is escaped: values with quotes or backslashes would give broken JSON.
std::string feed_json(const std::string& version, const std::string& platforms,
                      const std::string& extra = R"("notes":"Fixes.","pub_date":"2025-05-01T12:00:00Z",)") {
  return "{\"version\":\"" + version + "\"," + extra + "\"platforms\":{" + platforms + "}}";
}

std::string entry(const std::string& key, const std::string& url, const std::string& sig = "c2ln") {
  return "\"" + key + "\":{\"url\":\"" + url + "\",\"signature\":\"" + sig + "\"}";
}

TEST(AppUpdateFeed, ParsesTheDocumentAndNamesWhatIsWrong) {
  auto doc = framework::updater::parse_feed(
      feed_json("1.2.0", entry("linux-x86_64", "https://h/a.tar.gz") + "," + entry("darwin-aarch64", "https://h/b")));
  ASSERT_TRUE(doc) << doc.error().chain();
  EXPECT_EQ(doc->version, "1.2.0");
  EXPECT_EQ(doc->notes, "Fixes.");
  EXPECT_EQ(doc->pub_date, "2025-05-01T12:00:00Z");
  ASSERT_EQ(doc->platforms.size(), 2u);
  EXPECT_EQ(doc->platforms.at("linux-x86_64").url, "https://h/a.tar.gz");
  EXPECT_EQ(doc->platforms.at("linux-x86_64").signature, "c2ln");

  // Optional members may be null or absent; unknown members are ignored.
  auto bare = framework::updater::parse_feed(R"({"version":"2.0.0","notes":null,"x":[1],"platforms":{}})");
  ASSERT_TRUE(bare) << bare.error().chain();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);

  // Each document breaks one rule, and the message must name the member at fault, by its path
  // where it is nested. Null is accepted for notes above but not for signature, which has to be a
  // string.
  struct Case {
    std::string json;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "the update feed is not valid JSON"},
      {"{\"version\":\"1.0.0\",\"platforms\":{}} x", "the update feed is not valid JSON"},
      {"[]", "the update feed is not a JSON object"},
      {R"({"platforms":{}})", "the update feed has no `version`"},
      {R"({"version":1,"platforms":{}})", "`version` in the update feed is not a string"},
      {R"({"version":"1.0.0","notes":5,"platforms":{}})", "`notes` in the update feed is not a string"},
      {R"({"version":"1.0.0","pub_date":true,"platforms":{}})", "`pub_date` in the update feed is not a string"},
      {R"({"version":"1.0.0"})", "the update feed has no `platforms`"},
      {R"({"version":"1.0.0","platforms":[]})", "`platforms` in the update feed is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":"u"}})",
       "`platforms.linux-x86_64` in the update feed is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the update feed has no `platforms.linux-x86_64.url`"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":null}}})",
       "`platforms.linux-x86_64.signature` in the update feed is not a string"},
  };
  for (const auto& c : cases) {
    auto r = framework::updater::parse_feed(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

TEST(AppUpdateFeed, PlaceholdersAreFilledAlsoWhenPercentEncoded) {
  std::string url =
      "https://h/{{target}}/{{arch}}/{{current_version}}/%7B%7Bbundle_type%7D%7D/%7b%7btarget%7d%7d?v={{current_version}}";
  EXPECT_EQ(framework::updater::fill_placeholders(url, "1.1.3", kLinuxAppImage),
            "https://h/linux/x86_64/1.1.3/appimage/linux?v=1.1.3");
  // A missing bundle type becomes unknown. A placeholder with an unknown name stays as it is, and
  // so does the encoded arch, which lacks its second closing brace.
  EXPECT_EQ(framework::updater::fill_placeholders("https://h/{{bundle_type}}/{{other}}/%7B%7Barch%7D", "1.1.3", kLinuxPlain),
            "https://h/unknown/{{other}}/%7B%7Barch%7D");
  EXPECT_EQ(framework::updater::fill_placeholders("https://h/latest.json", "1.1.3", kLinuxPlain), "https://h/latest.json");
}

TEST(AppUpdateFeed, VersionsCompareBySemanticVersionRules) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Numbers compare as numbers, so 10 is above 9 and alpha.2 below alpha.10. A pre-release ranks
  // below its release, a numeric identifier below an alphabetic one, and what follows a plus sign
  // does not count.
  std::vector<Case> cases = {
      {"1.1.3", "1.1.3", 0},          {"1.1.4", "1.1.3", 1},           {"1.2.0", "1.1.9", 1},
      {"2.0.0", "1.99.99", 1},        {"1.1.10", "1.1.9", 1},          {"1.1.3-rc.1", "1.1.3", -1},
      {"1.1.3-alpha", "1.1.3-beta", -1}, {"1.1.3-alpha.1", "1.1.3-alpha", 1}, {"1.1.3-alpha.2", "1.1.3-alpha.10", -1},
      {"1.1.3-1", "1.1.3-alpha", -1}, {"1.1.3+build.7", "1.1.3", 0},   {"1.1.4-rc.1", "1.1.3", 1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::updater::compare_semver(semver(c.a), semver(c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(framework::updater::compare_semver(semver(c.b), semver(c.a)), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(AppUpdateFeed, SelectsThePlatformEntryWithTheBundleTypeFirst) {
  auto both = *framework::updater::parse_feed(
      feed_json("1.2.0", entry("linux-x86_64", "https://h/plain") + "," + entry("linux-x86_64-appimage", "https://h/ai", "YWk=")));
  auto r = framework::updater::select_update(both, semver("1.1.3"), kLinuxAppImage);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->platform_key, "linux-x86_64-appimage");
  EXPECT_EQ((*r)->download_url, "https://h/ai");
  EXPECT_EQ((*r)->signature, "YWk=");
  EXPECT_EQ((*r)->version, "1.2.0");
  EXPECT_EQ((*r)->current_version, "1.1.3");
  EXPECT_EQ((*r)->notes, "Fixes.");

  r = framework::updater::select_update(both, semver("1.1.3"), kLinuxPlain);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->platform_key, "linux-x86_64");

  auto plain_only = *framework::updater::parse_feed(feed_json("1.2.0", entry("linux-x86_64", "https://h/plain")));
  r = framework::updater::select_update(plain_only, semver("1.1.3"), kLinuxAppImage);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->download_url, "https://h/plain");

  // Not newer: no update (an equal version, an older one, a pre-release of ours).
  for (const char* current : {"1.2.0", "1.3.0", "1.2.0+b"}) {
    // 1.2.0+b counts as equal to the feed's 1.2.0 because build metadata is ignored.
    r = framework::updater::select_update(both, semver(current), kLinuxAppImage);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << current;
  }

  // A newer version without a matching entry is an error, not a missing update; the message lists
  // the keys in the order they are tried.
  auto other = *framework::updater::parse_feed(feed_json("1.2.0", entry("darwin-aarch64", "https://h/mac")));
  r = framework::updater::select_update(other, semver("1.1.3"), kLinuxAppImage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the update feed has no entry for linux-x86_64-appimage or linux-x86_64");

  // The parser lets v1.2 through as a string, so it is refused only by select_update, which has to
  // compare it.
  auto bad = *framework::updater::parse_feed(feed_json("v1.2", entry("linux-x86_64", "https://h/plain")));
  r = framework::updater::select_update(bad, semver("1.1.3"), kLinuxPlain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the update feed's version \"v1.2\" is not a semantic version");
}

// --- the check against a local feed --------------------------------------------------

class AppUpdateCheck : public ::testing::Test {
 protected:
  // Throws instead of asserting, because a fatal GoogleTest assertion cannot be used in a function
  // that returns a value; GoogleTest reports the exception as a failure of the test.
  Updater updater(std::vector<std::string> endpoints) {
    UpdaterConfig c;
    c.endpoints = std::move(endpoints);
    c.pubkey = kp_.manifest_form();
    c.current_version = "1.1.3";
    // Fixed, so that the outcome does not depend on the machine or the packaging of the test
    // binary.
    c.platform = kLinuxPlain;
    c.feed_timeout = std::chrono::milliseconds(5000);
    auto u = Updater::create(std::move(c));
    if (!u) throw std::runtime_error(u.error().chain());
    return std::move(*u);
  }

  // GoogleTest builds a new fixture for each test, so each gets its own key and server and no
  // reply carries over.
  updtest::KeyPair kp_ = updtest::KeyPair::generate();
  updtest::Server server_;
};

TEST_F(AppUpdateCheck, OffersANewerReleaseWithFilledPlaceholdersAndOurHeaders) {
  server_.reply("/linux/x86_64/1.1.3/latest.json",
                updtest::http_reply("200 OK", feed_json("1.2.0", entry("linux-x86_64", "https://h/a.tar.gz", "c2ln"))));
  // The reply is set only under the filled path, so a record can come back only if all three
  // placeholders were replaced.
  auto record = updater({server_.url("/{{target}}/{{arch}}/{{current_version}}/latest.json")}).check();
  ASSERT_TRUE(record) << record.error().chain();
  ASSERT_TRUE(*record);
  EXPECT_EQ((*record)->version, "1.2.0");
  EXPECT_EQ((*record)->current_version, "1.1.3");
  EXPECT_EQ((*record)->download_url, "https://h/a.tar.gz");
  // The Accept header for the feed must not slip into the record: the download would use it in
  // place of its own application/octet-stream.
  EXPECT_TRUE((*record)->headers.empty());

  auto heads = server_.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], HasSubstr("\r\nAccept: application/json\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nUser-Agent: korvane-desktop-updater/1.1.3\r\n"));
}

TEST_F(AppUpdateCheck, NoUpdateOn204OrAnOlderFeed) {
  server_.reply("/204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  server_.reply("/old", updtest::http_reply("200 OK", feed_json("1.1.3", entry("linux-x86_64", "https://h/a"))));
  for (const char* path : {"/204", "/old"}) {
    // Both succeed with an empty result: 204 means no update and has no body to parse, and 1.1.3
    // is equal to the running version, not newer.
    auto r = updater({server_.url(path)}).check();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r) << path;
  }
}

TEST_F(AppUpdateCheck, AFailingEndpointMovesOnToTheNextAndTheLastFailureIsReported) {
  server_.reply("/500", updtest::http_reply("500 Internal Server Error", "oops"));
  server_.reply("/garbage", updtest::http_reply("200 OK", "<html>"));
  server_.reply("/good", updtest::http_reply("200 OK", feed_json("1.2.0", entry("linux-x86_64", "https://h/a"))));
  // One endpoint fails by status and one by content; neither stops the check before the third is
  // asked.
  auto r = updater({server_.url("/500"), server_.url("/garbage"), server_.url("/good")}).check();
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1.2.0");

  // In this order the status error comes last, so it is reported and the JSON error is dropped.
  r = updater({server_.url("/garbage"), server_.url("/500")}).check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the update feed answered with status 500 Internal Server Error");
  // A refused URL counts as a failure of its endpoint during check; creating the updater with it
  // still works.
  r = updater({server_.url("/500"), "http://example.invalid/latest.json"}).check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "refusing to download from \"http://example.invalid/latest.json\": only https URLs are allowed");
}

TEST_F(AppUpdateCheck, TheFeedUrlOverrideReachesTheUpdaterOfTheApplication) {
  // The test does not choose the platform that from_app uses, so the feed has a linux-x86_64 entry
  // for each of several bundle types and one without.
  server_.reply("/feed/latest.json",
                updtest::http_reply("200 OK", feed_json("9.0.0", entry("linux-x86_64", "https://h/a") + "," +
                                                                       entry("linux-x86_64-deb", "https://h/d") + "," +
                                                                       entry("linux-x86_64-rpm", "https://h/r") + "," +
                                                                       entry("linux-x86_64-appimage", "https://h/i"))));
  // Set before build_context, so that the override is in place when the context is built.
  testsupport::ScopedEnv env(manifest::FEED_URL_ENV, server_.url("/feed/latest.json"));
  auto ctx = manifest::build_context(manifest::embedded_assets());
  ASSERT_TRUE(ctx) << ctx.error().chain();
  auto app = framework::AppHandle::create(std::make_shared<const manifest::Context>(std::move(*ctx)));
  auto u = Updater::from_app(app);
  ASSERT_TRUE(u) << u.error().chain();
  EXPECT_EQ(u->config().current_version, "1.1.3");
  auto r = u->check();
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "9.0.0");
  EXPECT_EQ((*r)->current_version, "1.1.3");
}

}  // namespace
