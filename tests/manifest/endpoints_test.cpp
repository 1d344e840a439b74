/*
 * Pins how the package index URL and the dev archive URL are chosen between a compiled-in value
 * and an environment override, and which URL shapes are accepted. Lookups run first under scoped
 * variables; the rule tests then pass URLs straight to the check functions, whose second argument
 * says whether the URL is an override. Overrides get a looser scheme rule: plain http is accepted
 * on the loopback address.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "korvane/build_config.h"
#include "manifest/manifest.h"
#include "support/test_support.h"

namespace {

using testsupport::ScopedEnv;

TEST(ManifestEndpoints, CompiledInValuesAndOverrides) {
  {
    // Forcing the unset state keeps a variable from the tester's own shell out of the result. The
    // block ends this pair before the overrides below are set.
    ScopedEnv index(manifest::INDEX_URL_ENV, std::nullopt);
    ScopedEnv dev(manifest::DEV_ARCHIVE_URL_ENV, "");  // empty counts as unset
    EXPECT_EQ(manifest::index_url().value_or("?"), build_config::INDEX_URL);
    EXPECT_EQ(manifest::dev_archive_url().value_or("?"), build_config::DEV_ARCHIVE_URL);
    // These literals pin the build configuration itself; the comparisons above take their expected
    // values from the same constants.
    EXPECT_EQ(std::string(build_config::INDEX_URL), "https://pypi.org");
    EXPECT_EQ(std::string(build_config::DEV_ARCHIVE_URL), "https://github.com/korvane/korvane/archive/dev.zip");
  }
  ScopedEnv index(manifest::INDEX_URL_ENV, "http://127.0.0.1:4711/mirror");
  ScopedEnv dev(manifest::DEV_ARCHIVE_URL_ENV, "http://127.0.0.1:4711/korvane/archive/dev.zip");
  auto s = manifest::EndpointSettings::from_build();
  // The settings keep both values side by side; the choice between them is made in index_url().
  EXPECT_EQ(s.index_url, build_config::INDEX_URL);
  EXPECT_EQ(s.index_url_override, "http://127.0.0.1:4711/mirror");
  EXPECT_EQ(manifest::index_url().value_or("?"), "http://127.0.0.1:4711/mirror");
  EXPECT_EQ(manifest::dev_archive_url().value_or("?"), "http://127.0.0.1:4711/korvane/archive/dev.zip");
}

TEST(ManifestEndpoints, IndexUrlRules) {
  // One URL with its two verdicts. The rows marked false then true are the loopback http ones,
  // where the port is optional.
  struct Case {
    const char* url;
    bool compiled_in_ok;
    bool override_ok;
  } cases[] = {
      {"https://pypi.org", true, true},
      {"https://mirror.example:8443/pypi-proxy", true, true},
      {"http://127.0.0.1:8080", false, true},
      {"http://127.0.0.1", false, true},
      {"http://localhost:8080", false, false},
      {"http://example.com", false, false},
      {"https://pypi.org/", false, false},
      {"https://pypi.org/simple?x=1", false, false},
      {"https://pypi.org#top", false, false},
      {"https://", false, false},
      {"https://py pi.org", false, false},
      {"ftp://pypi.org", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manifest::check_index_url(c.url, false).has_value(), c.compiled_in_ok) << c.url;
    EXPECT_EQ(manifest::check_index_url(c.url, true).has_value(), c.override_ok) << c.url;
  }
  // An override error names the variable to correct, a compiled-in error does not. Both quote the
  // refused URL.
  EXPECT_EQ(manifest::check_index_url("https://pypi.org/", true).error().message(),
            "KORVANE_DESKTOP_INDEX_URL must be an https URL, or an http URL on 127.0.0.1, with no trailing slash, "
            "query or fragment: \"https://pypi.org/\"");
  EXPECT_EQ(manifest::check_index_url("http://pypi.org", false).error().message(),
            "the package index URL must be an https URL with no trailing slash, query or fragment: "
            "\"http://pypi.org\"");

  // The override is checked; the compiled-in value stands when there is none.
  manifest::EndpointSettings s;
  s.index_url = "https://pypi.org";
  // Plain http outside loopback is refused, and the call fails instead of falling back to the
  // valid index_url.
  s.index_url_override = "http://10.0.0.1";
  EXPECT_FALSE(manifest::index_url(s));
  s.index_url_override.reset();
  EXPECT_EQ(manifest::index_url(s).value_or("?"), "https://pypi.org");
}

// The ending must include the slash before archive, so myarchive/dev.zip is refused. A trailing ?x
// is refused too, because the text no longer ends in dev.zip.
TEST(ManifestEndpoints, DevArchiveUrlRules) {
  struct Case {
    const char* url;
    bool compiled_in_ok;
    bool override_ok;
  } cases[] = {
      {"https://github.com/korvane/korvane/archive/dev.zip", true, true},
      {"https://mirror.example/archive/dev.zip", true, true},
      {"http://127.0.0.1:9000/korvane/archive/dev.zip", false, true},
      {"http://example.com/archive/dev.zip", false, false},
      {"https://github.com/korvane/korvane/archive/main.zip", false, false},
      {"https://github.com/korvane/korvane/archive/dev.zip?x", false, false},
      {"https://github.com/korvane/korvane/myarchive/dev.zip", false, false},
      {"file:///tmp/archive/dev.zip", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manifest::check_dev_archive_url(c.url, false).has_value(), c.compiled_in_ok) << c.url;
    EXPECT_EQ(manifest::check_dev_archive_url(c.url, true).has_value(), c.override_ok) << c.url;
  }
  EXPECT_EQ(manifest::check_dev_archive_url("http://example.com/archive/dev.zip", true).error().message(),
            "KORVANE_DESKTOP_DEV_ARCHIVE_URL must be an https URL, or an http URL on 127.0.0.1, ending in "
            "/archive/dev.zip: \"http://example.com/archive/dev.zip\"");
}

}  // namespace
