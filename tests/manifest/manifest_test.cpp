/*
 * Checks the manifest layer from raw build values up to the finished application context. Tables
 * of good and bad input drive the key, feed URL and version checks, mostly with exact error texts,
 * and bad keys and a bad version also go through build_context, which must fail with the same
 * error. A refused feed override differs: the context is still built and the updater holds the
 * error. The last test runs the key generator script and passes its output to the same key check.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "korvane/build_config.h"
#include "platform/paths.h"
#include "support/test_support.h"

using manifest::SemVer;
using testsupport::ScopedEnv;

namespace {

// Encodes three bytes as four characters, with = for bytes missing from the last group. The
// 114-byte key text divides evenly, 114 / 3 * 4 = 152, so it gets no padding.
std::string b64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast comes first because char may be signed: a byte of 0x80 or above would sign-extend
    // and overwrite its neighbours' bits in n.
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The committed key's two lines.
constexpr std::string_view kComment = "untrusted comment: minisign public key: 9D415D9A63593632\n";
// Both lines are 56 characters plus a line feed, 57 + 57 = 114 bytes. The key id fills 16
// characters from offset 40 of the comment, and the replace calls in PubkeyChecks rely on that
// offset.
constexpr std::string_view kKeyLine = "RWQyNlljml1BnW0bRtQYpapEv3BWwqsrsxZ6b+7Jo5D11nS+DumkxhzR\n";

// Starts from the values of this build and applies change last, so a test can spoil one field and
// leave the others good.
manifest::BuildSettings settings_with(std::function<void(manifest::BuildSettings&)> change) {
  manifest::BuildSettings s;
  s.version = build_config::VERSION;
  s.identifier = build_config::APP_IDENTIFIER;
  s.feed_url = build_config::UPDATE_FEED_URL;
  s.pubkey = build_config::UPDATE_PUBKEY;
  change(s);
  return s;
}

}  // namespace

TEST(Manifest, ContextValues) {
  // A feed override in the environment would replace the endpoint that is compared with the
  // build's URL further down.
  ScopedEnv no_override(manifest::FEED_URL_ENV, std::nullopt);
  auto built = run::inner(manifest::embedded_assets());
  ASSERT_TRUE(built) << built.error().chain();
  auto ctx = std::make_shared<const manifest::Context>(std::move(*built));
  auto app = framework::AppHandle::create(ctx);

  // Version: one text from the build, parsed once.
  EXPECT_EQ(std::string(build_config::VERSION), "1.1.3");
  EXPECT_EQ(ctx->config.version, "1.1.3");
  EXPECT_EQ(ctx->package_info.version, (SemVer{1, 1, 3, "", ""}));
  EXPECT_EQ(app.version(), "1.1.3");
  framework::AppHandle copy = app;
  EXPECT_EQ(copy.context_ptr(), ctx) << "copies share one context";

  // Identity and package information.
  EXPECT_EQ(ctx->config.identifier.size(), 18u);
  EXPECT_EQ(ctx->config.identifier, platform::APP_IDENTIFIER);
  EXPECT_EQ(ctx->config.product_name, "Korvane Vantor");
  EXPECT_EQ(ctx->package_info.name, "Korvane Vantor");
  EXPECT_EQ(ctx->package_info.description, "Desktop application for Korvane");
  EXPECT_EQ(ctx->package_info.package_name, "korvane-desktop");
  EXPECT_FALSE(ctx->package_info.authors.empty());

  // Plugin settings: exactly "shell" and "updater", one endpoint.
  const auto& plugins = ctx->config.plugins;
  EXPECT_EQ(plugins.names(), (std::vector<std::string>{"shell", "updater"}));
  ASSERT_EQ(plugins.updater.endpoints.size(), 1u);
  EXPECT_EQ(plugins.updater.endpoints[0], build_config::UPDATE_FEED_URL);
  EXPECT_EQ(plugins.updater.pubkey, build_config::UPDATE_PUBKEY);
  EXPECT_EQ(plugins.to_json(), std::string("{\"shell\":{\"open\":true},\"updater\":{\"endpoints\":[\"") +
                                   build_config::UPDATE_FEED_URL + "\"],\"pubkey\":\"" +
                                   build_config::UPDATE_PUBKEY +
                                   "\",\"windows\":{\"installMode\":\"passive\"}}}");

  // Assets: "/index.html" and nothing else.
  EXPECT_EQ(ctx->assets.keys(), std::vector<std::string>{"/index.html"});
  auto page = ctx->assets.get("/index.html");
  ASSERT_TRUE(page);
  // With start position 0, rfind can match nowhere but at the beginning, so this is a prefix test.
  EXPECT_EQ(page->rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page->find("<meta charset=\"UTF-8\">"), std::string_view::npos);
  EXPECT_NE(page->find("<title>Korvane Desktop</title>"), std::string_view::npos);
  EXPECT_EQ(page->find("<script"), std::string_view::npos);
  // Lookup needs the exact key, including letter case and leading slash; "/" is not mapped to the
  // index page.
  for (std::string_view other : {"/", "index.html", "/index.htm", "/INDEX.HTML", "/favicon.ico"})
    EXPECT_FALSE(ctx->assets.get(other)) << other;

  // Default window icon: 32 x 32 RGBA, transparent corners, opaque middle.
  const auto& icon = ctx->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // Four bytes a pixel give 32 * 32 * 4 = 4096. This is an ASSERT because the indexing below would
  // run past a shorter buffer. Alpha is the fourth byte, so index 3 belongs to the first pixel and
  // (16 * 32 + 16) * 4 + 3 = 2115 to row 16, column 16.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba[3], 0);
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Manifest, PubkeyChecks) {
  struct Case {
    std::string name;
    std::string key;
    std::string error;  // empty: accepted
  };
  // The variants below each damage one property and keep the line lengths, so the expected message
  // comes from that property and not from a size check.
  std::string comment(kComment), body(kKeyLine);
  std::string wrong_id = comment;
  // Still 16 well-formed digits, so the comment's format holds and the mismatch with the key line
  // is what fails.
  wrong_id.replace(40, 16, "0000000000000000");
  std::string lower_id = comment;
  lower_id.replace(40, 16, "9d415d9a63593632");
  std::string not_ed = body;
  not_ed[0] = 'S';
  std::string no_prefix = comment;
  // Nine characters replace the nine of "untrusted", which keeps the key id at its offset.
  no_prefix.replace(0, 9, "trusted: ");
  const std::string pre = "invalid update verification key: ";
  // The 55-character comment gives 113 bytes, which still encode to 152 characters with one =, so
  // the decoded count has to catch it; the 148-character cut fails on the Base64 count. In the
  // last row two spaces make up for the dropped line feeds, 56 + 2 + 56 = 114, so the size is
  // right and the line split fails.
  const std::vector<Case> cases = {
      {"committed key", build_config::UPDATE_PUBKEY, ""},
      {"generated form", b64(comment + body), ""},
      {"minisign's own 55-character comment",
       b64("untrusted comment: minisign public key 9D415D9A63593632\n" + body),
       pre + "expected 114 decoded bytes, got 113"},
      {"truncated", std::string(build_config::UPDATE_PUBKEY).substr(0, 148),
       pre + "expected 152 Base64 characters, got 148"},
      {"not Base64", std::string(152, '*'), pre + "not Base64"},
      {"key id not named", b64(wrong_id + body), pre + "the key id in the comment does not match the key"},
      {"lower-case key id", b64(lower_id + body), pre + "the comment does not end in a 16-digit key id"},
      {"not an Ed25519 key", b64(comment + not_ed), pre + "the key line is not an Ed25519 minisign public key"},
      {"no untrusted comment", b64(no_prefix + body), pre + "the first line is not an untrusted comment"},
      {"no line feeds", b64(comment.substr(0, 56) + "  " + body.substr(0, 56)),
       pre + "expected two lines of 56 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = manifest::check_pubkey(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().chain();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), c.error);
      auto ctx = manifest::build_context(manifest::embedded_assets(),
                                         settings_with([&](auto& s) { s.pubkey = c.key; }));
      ASSERT_FALSE(ctx) << "build_context refuses the key too";
      EXPECT_EQ(ctx.error().chain(), c.error);
    }
  }
}

TEST(Manifest, FeedUrlChecks) {
  // A compiled-in URL needs https, a host and the fixed release path, and is refused with a
  // placeholder or a space in it. An override needs no particular ending and may use http on the
  // loopback address.
  struct Case {
    std::string url;
    bool from_override;
    bool ok;
  };
  // Loopback is decided on the whole host, not on a text prefix: before an @ the address is user
  // information, and a longer host name may merely begin with it. Ports 0 and 99999 lie outside 1
  // to 65535.
  const std::vector<Case> cases = {
      {"https://example.org/kv/releases/latest/download/latest.json", false, true},
      {"http://example.org/kv/releases/latest/download/latest.json", false, false},
      {"http://127.0.0.1:8080/releases/latest/download/latest.json", false, false},
      {"https://example.org/kv/latest.json", false, false},
      {"https://example.org/{{target}}/releases/latest/download/latest.json", false, false},
      {"https:///releases/latest/download/latest.json", false, false},
      {"https://example.org/a b/releases/latest/download/latest.json", false, false},
      {"https://mirror.example/feed.json", true, true},
      {"http://127.0.0.1:8080/latest.json", true, true},
      {"http://127.0.0.1/latest.json", true, true},
      {"http://localhost:8080/latest.json", true, false},
      {"http://example.org/latest.json", true, false},
      {"http://127.0.0.1@example.org/latest.json", true, false},
      {"http://127.0.0.1.example.org/latest.json", true, false},
      {"http://127.0.0.1:0/latest.json", true, false},
      {"http://127.0.0.1:99999/latest.json", true, false},
      {"ftp://127.0.0.1/latest.json", true, false},
  };
  for (const auto& c : cases) {
    auto r = manifest::check_feed_url(c.url, c.from_override);
    EXPECT_EQ(bool(r), c.ok) << c.url << (c.from_override ? " (override)" : "");
  }
  EXPECT_EQ(manifest::check_feed_url("http://example.org/latest.json", true).error().chain(),
            "KORVANE_DESKTOP_UPDATE_FEED_URL must be an https URL, or an http URL on 127.0.0.1: "
            "\"http://example.org/latest.json\"");
  EXPECT_EQ(manifest::check_feed_url("http://x/releases/latest/download/latest.json", false).error().chain(),
            "the update feed URL must be an https URL ending in /releases/latest/download/latest.json: "
            "\"http://x/releases/latest/download/latest.json\"");
}

TEST(Manifest, FeedOverrideFromEnvironment) {
  {
    ScopedEnv feed(manifest::FEED_URL_ENV, "http://127.0.0.1:4711/latest.json");
    auto ctx = manifest::build_context(manifest::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error().chain();
    EXPECT_EQ(ctx->config.plugins.updater.endpoints,
              std::vector<std::string>{"http://127.0.0.1:4711/latest.json"});
  }
  {
    // An empty variable counts as unset, so the compiled-in feed is used.
    ScopedEnv feed(manifest::FEED_URL_ENV, "");
    auto ctx = manifest::build_context(manifest::embedded_assets());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->config.plugins.updater.endpoints, std::vector<std::string>{build_config::UPDATE_FEED_URL});
  }
  {
    // A refused override does not stop the application: the updater carries the error.
    ScopedEnv feed(manifest::FEED_URL_ENV, "http://192.168.1.5/latest.json");
    auto ctx = manifest::build_context(manifest::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error().chain();
    // There is no fallback to the compiled-in feed: code reading endpoints must cope with an empty
    // list, and feed_error gives the reason.
    EXPECT_TRUE(ctx->config.plugins.updater.endpoints.empty());
    ASSERT_TRUE(ctx->config.plugins.updater.feed_error);
    EXPECT_EQ(ctx->config.plugins.updater.feed_error->message(),
              "KORVANE_DESKTOP_UPDATE_FEED_URL must be an https URL, or an http URL on 127.0.0.1: "
              "\"http://192.168.1.5/latest.json\"");
  }
}

TEST(Manifest, PluginJsonEscapesTexts) {
  manifest::PluginSettings p;
  p.updater.endpoints = {"https://e.example/a\"b\\c"};
  p.updater.pubkey = std::string("k\n\x01", 3);
  p.updater.windows_install_mode = "passive";
  EXPECT_EQ(p.to_json(),
            "{\"shell\":{\"open\":true},\"updater\":{\"endpoints\":[\"https://e.example/a\\\"b\\\\c\"],"
            "\"pubkey\":\"k\\n\\u0001\",\"windows\":{\"installMode\":\"passive\"}}}");
}

TEST(SemVerParse, Table) {
  // A row with a value must parse and print back to the same text; a row without one must fail
  // with exactly this error.
  struct Case {
    std::string text;
    std::optional<SemVer> value;
    std::string error;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value, and one more is refused. A leading
  // zero is an error in the major number and in a numeric pre-release identifier such as 01, but
  // build metadata may hold build.05. The first hyphen starts the pre-release, so 1.0.0-rc-1
  // yields rc-1.
  const std::vector<Case> cases = {
      {"1.1.3", SemVer{1, 1, 3, "", ""}, ""},
      {"0.0.0", SemVer{0, 0, 0, "", ""}, ""},
      {"10.20.30-beta.1+build.05", SemVer{10, 20, 30, "beta.1", "build.05"}, ""},
      {"1.0.0-rc-1", SemVer{1, 0, 0, "rc-1", ""}, ""},
      {"18446744073709551615.0.0", SemVer{UINT64_MAX, 0, 0, "", ""}, ""},
      {"1.1", std::nullopt, "invalid semantic version \"1.1\": expected major.minor.patch"},
      {"01.1.3", std::nullopt, "invalid semantic version \"01.1.3\": leading zero in major version number"},
      {"1.1.3.4", std::nullopt, "invalid semantic version \"1.1.3.4\": unexpected character in patch version number"},
      {"v1.1.3", std::nullopt, "invalid semantic version \"v1.1.3\": unexpected character in major version number"},
      {" 1.1.3", std::nullopt, "invalid semantic version \" 1.1.3\": unexpected character in major version number"},
      {"1.1.3-", std::nullopt, "invalid semantic version \"1.1.3-\": empty pre-release"},
      {"1.1.3-01", std::nullopt, "invalid semantic version \"1.1.3-01\": leading zero in numeric identifier of pre-release"},
      {"1.1.3-a..b", std::nullopt, "invalid semantic version \"1.1.3-a..b\": empty identifier in pre-release"},
      {"1.1.3+", std::nullopt, "invalid semantic version \"1.1.3+\": empty build metadata"},
      {"18446744073709551616.0.0", std::nullopt,
       "invalid semantic version \"18446744073709551616.0.0\": major version number is too large"},
      {"", std::nullopt, "invalid semantic version \"\": expected major.minor.patch"},
  };
  for (const auto& c : cases) {
    auto r = SemVer::parse(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().chain();
      EXPECT_EQ(*r, *c.value);
      EXPECT_EQ(r->to_string(), c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain(), c.error);
    }
  }
  // The parser's message must come out of build_context unchanged, with no outer text in the
  // chain.
  auto ctx = manifest::build_context(manifest::embedded_assets(), settings_with([](auto& s) { s.version = "1.1"; }));
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().chain(), "invalid semantic version \"1.1\": expected major.minor.patch");
}

TEST(Manifest, KeyGeneratorWritesTheManifestForm) {
  // Without an executable minisign at this path the test is skipped, not failed.
  if (::access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
  testsupport::TempDir dir("kvkey");
  auto res = testsupport::run_process({"python3", std::string(KORVANE_SOURCE_DIR) + "/scripts/gen-update-key",
                                       "--secret", (dir / "secret" / "update-key.sec").string(), "--public",
                                       (dir / "update-key.pub.b64").string()});
  // A failed run ends the test here, before the output files are read, and shows the script's
  // error text.
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::string key = testsupport::read_file(dir / "update-key.pub.b64");
  EXPECT_EQ(key.size(), 152u);
  EXPECT_TRUE(manifest::check_pubkey(key)) << key;
  // The comparison is for equality, so a group or other permission bit on the secret file fails
  // the test, and so does a missing owner read or write bit.
  EXPECT_EQ(std::filesystem::status(dir / "secret" / "update-key.sec").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
