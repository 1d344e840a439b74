/*
 * Assembles the app's runtime description (configuration, package data, icon and assets) from
 * build constants, and refuses to when those break their rules. The from_build functions gather
 * compiled-in values and environment overrides, and the check functions judge both, allowing plain
 * http on the loopback address only for an override. A bad compiled-in feed, key or version stops
 * build_context, while a bad feed override is only recorded in the updater settings. The package
 * index and development archive URLs are not part of the context; their own functions choose,
 * check and return them.
 */
#include "manifest/manifest.h"

#include <cstdlib>

#include "framework/updater/minisign.h"
#include "korvane/build_config.h"
#include "util/text.h"

namespace manifest {

namespace {

constexpr std::string_view kProductName = "Korvane Vantor";
constexpr std::string_view kAuthors = "Korvane Desktop Team";
constexpr std::string_view kDescription = "Desktop application for Korvane";
constexpr std::string_view kPackageName = "korvane-desktop";
constexpr std::string_view kPubkeyComment = "untrusted comment: ";

// The page the framework insists on having. Never shown: there is no window.
constexpr std::string_view kIndexHtml =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<title>Korvane Desktop</title>\n"
    "</head>\n"
    "<body>\n"
    "<!-- The desktop framework requires this file; the app runs in the tray only. -->\n"
    "</body>\n"
    "</html>\n";

using framework::updater::minisign::base64_decode;

// Writes s as a quoted JSON string. Bytes from 0x80 up are copied as they are, so the result is
// valid JSON only for UTF-8 input.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the test for control
    // characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

// True for a space, an ASCII control character or DEL. Non-ASCII bytes pass, and an empty text
// gives false, so callers must reject emptiness themselves.
bool has_control_or_space(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The authority of "scheme://authority/...": up to the first '/', '?' or '#'.
std::string_view authority_after(std::string_view url, size_t scheme_len) {
  // The caller has already matched the scheme, so scheme_len is within the text; a larger value
  // would make substr throw. Without a delimiter the whole rest is the authority.
  std::string_view rest = url.substr(scheme_len);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool is_loopback_authority(std::string_view auth) {
  constexpr std::string_view host = "127.0.0.1";
  if (auth.substr(0, host.size()) != host) return false;
  std::string_view port = auth.substr(host.size());
  if (port.empty()) return true;
  // The size limit allows at most five digits after the colon, so value stays at or below 99999
  // and cannot overflow.
  if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
  unsigned value = 0;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// https with a host; with `allow_loopback_http` also http on 127.0.0.1.
bool scheme_and_host_ok(std::string_view url, bool allow_loopback_http) {
  constexpr std::string_view https = "https://";
  constexpr std::string_view http = "http://";
  if (has_control_or_space(url)) return false;
  // The comparison is exact, so a scheme in capitals is refused. The authority must not be empty:
  // three slashes after the colon fail here.
  if (url.substr(0, https.size()) == https) return !authority_after(url, https.size()).empty();
  if (allow_loopback_http && url.substr(0, http.size()) == http)
    return is_loopback_authority(authority_after(url, http.size()));
  return false;
}

}  // namespace

// The returned view points into the stored text, so it must not outlive this object. The key has
// to match in full, leading slash included.
std::optional<std::string_view> Assets::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> Assets::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

Assets embedded_assets() {
  return Assets({{"/index.html", std::string(kIndexHtml)}});
}

// These names are the top-level keys that to_json writes; a plugin added to one has to be added to
// the other.
std::vector<std::string> PluginSettings::names() const { return {"shell", "updater"}; }

// Puts the JSON together by hand, in a fixed key order; strings from the settings go through
// append_json_string for escaping. feed_error is not part of the output.
std::string PluginSettings::to_json() const {
  std::string out = "{\"shell\":{\"open\":";
  out += shell.open ? "true" : "false";
  out += "},\"updater\":{\"endpoints\":[";
  for (size_t i = 0; i < updater.endpoints.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, updater.endpoints[i]);
  }
  out += "],\"pubkey\":";
  append_json_string(out, updater.pubkey);
  out += ",\"windows\":{\"installMode\":";
  append_json_string(out, updater.windows_install_mode);
  out += "}}}";
  return out;
}

BuildSettings BuildSettings::from_build() {
  BuildSettings s;
  s.version = build_config::VERSION;
  s.identifier = build_config::APP_IDENTIFIER;
  s.feed_url = build_config::UPDATE_FEED_URL;
  s.pubkey = build_config::UPDATE_PUBKEY;
  // A variable that is set but empty counts as unset, so it does not replace the compiled-in feed.
  if (const char* v = std::getenv(FEED_URL_ENV); v && *v) s.feed_url_override = v;
  return s;
}

// Checks the key from the outside in: Base64 of a two-line text, whose second line is Base64
// again. The sizes are tested first, since the fixed positions used later rely on them.
util::Status check_pubkey(std::string_view pubkey) {
  auto bad = [](std::string_view why) {
    return util::fail(fmt::format("invalid update verification key: {}", why));
  };
  // 114 bytes are 38 groups of three, which Base64 writes as 152 characters without padding. The
  // 114 are two lines of 56 characters, each with its newline.
  if (pubkey.size() != 152)
    return bad(fmt::format("expected 152 Base64 characters, got {}", pubkey.size()));
  auto raw = base64_decode(pubkey);
  if (!raw) return bad("not Base64");
  if (raw->size() != 114) return bad(fmt::format("expected 114 decoded bytes, got {}", raw->size()));
  std::string_view text = *raw;
  if (text[56] != '\n' || text[113] != '\n') return bad("expected two lines of 56 characters");
  std::string_view comment = text.substr(0, 56);
  std::string_view body = text.substr(57, 56);
  if (comment.substr(0, kPubkeyComment.size()) != kPubkeyComment)
    return bad("the first line is not an untrusted comment");
  // The last 16 of the comment's 56 characters. Only capitals are accepted, because the id built
  // below is compared as text.
  std::string_view named_id = comment.substr(40);
  for (char c : named_id)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
      return bad("the comment does not end in a 16-digit key id");
  // The line's 56 characters decode to 42 bytes: the two letters of the algorithm, an 8-byte key
  // id and the 32-byte key.
  auto key = base64_decode(body);
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
    return bad("the key line is not an Ed25519 minisign public key");
  // The key id is stored little-endian and written as 16 upper-case hexadecimal digits.
  std::string id;
  // Walks bytes 9 down to 2, so an id stored as 01 02 03 04 05 06 07 08 reads 0807060504030201.
  // The cast keeps a byte from 0x80 up from being formatted as a negative number.
  for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>((*key)[i]));
  if (id != named_id) return bad("the key id in the comment does not match the key");
  return {};
}

// An override needs only an acceptable scheme and host. The compiled-in URL must be https, end in
// the fixed suffix and contain no double opening brace.
util::Status check_feed_url(std::string_view url, bool from_override) {
  constexpr std::string_view https = "https://";
  constexpr std::string_view http = "http://";
  bool ok = !has_control_or_space(url);
  if (ok && url.substr(0, https.size()) == https) {
    ok = !authority_after(url, https.size()).empty();
  } else if (ok && from_override && url.substr(0, http.size()) == http) {
    ok = is_loopback_authority(authority_after(url, http.size()));
  } else {
    ok = false;
  }
  if (from_override) {
    if (!ok)
      return util::fail(fmt::format("{} must be an https URL, or an http URL on 127.0.0.1: {}",
                                    FEED_URL_ENV, util::quoted(url)));
    return {};
  }
  // The length is tested before the subtraction; for a shorter URL the difference would wrap
  // around and substr would throw.
  if (!ok || url.size() < FEED_URL_SUFFIX.size() ||
      url.substr(url.size() - FEED_URL_SUFFIX.size()) != FEED_URL_SUFFIX ||
      url.find("{{") != std::string_view::npos)
    return util::fail(fmt::format("the update feed URL must be an https URL ending in {}: {}",
                                  FEED_URL_SUFFIX, util::quoted(url)));
  return {};
}

EndpointSettings EndpointSettings::from_build() {
  EndpointSettings s;
  s.index_url = build_config::INDEX_URL;
  s.dev_archive_url = build_config::DEV_ARCHIVE_URL;
  // As with the feed, an empty variable leaves the compiled-in URL in force. The values are
  // checked later, by index_url and dev_archive_url.
  if (const char* v = std::getenv(INDEX_URL_ENV); v && *v) s.index_url_override = v;
  if (const char* v = std::getenv(DEV_ARCHIVE_URL_ENV); v && *v) s.dev_archive_url_override = v;
  return s;
}

// A host with no path passes, but the same host followed by a slash does not. Both kinds of URL
// obey these rules; only the loopback exception and the wording of the error depend on
// from_override.
util::Status check_index_url(std::string_view url, bool from_override) {
  // The request path is appended as it is, so the base ends at the last path segment.
  bool ok = scheme_and_host_ok(url, from_override) && !url.empty() && url.back() != '/' &&
            url.find_first_of("?#") == std::string_view::npos;
  if (ok) return {};
  if (from_override)
    return util::fail(fmt::format(
        "{} must be an https URL, or an http URL on 127.0.0.1, with no trailing slash, query or fragment: {}",
        INDEX_URL_ENV, util::quoted(url)));
  return util::fail(fmt::format(
      "the package index URL must be an https URL with no trailing slash, query or fragment: {}",
      util::quoted(url)));
}

util::Status check_dev_archive_url(std::string_view url, bool from_override) {
  // As in check_feed_url, the size test has to come before the subtraction. Here an override must
  // carry the suffix too.
  bool ok = scheme_and_host_ok(url, from_override) && url.size() >= DEV_ARCHIVE_URL_SUFFIX.size() &&
            url.substr(url.size() - DEV_ARCHIVE_URL_SUFFIX.size()) == DEV_ARCHIVE_URL_SUFFIX;
  if (ok) return {};
  if (from_override)
    return util::fail(fmt::format("{} must be an https URL, or an http URL on 127.0.0.1, ending in {}: {}",
                                  DEV_ARCHIVE_URL_ENV, DEV_ARCHIVE_URL_SUFFIX, util::quoted(url)));
  return util::fail(fmt::format("the development archive URL must be an https URL ending in {}: {}",
                                DEV_ARCHIVE_URL_SUFFIX, util::quoted(url)));
}

// Only the URL that will be used is checked. A bad override is an error and does not fall back to
// the compiled-in URL.
util::Result<std::string> index_url(const EndpointSettings& settings) {
  bool overridden = settings.index_url_override.has_value();
  const std::string& url = overridden ? *settings.index_url_override : settings.index_url;
  if (auto r = check_index_url(url, overridden); !r) return util::fail(std::move(r.error()));
  return url;
}

// Reads the environment again at each call, so nothing is cached between calls.
util::Result<std::string> index_url() { return index_url(EndpointSettings::from_build()); }

util::Result<std::string> dev_archive_url(const EndpointSettings& settings) {
  bool overridden = settings.dev_archive_url_override.has_value();
  const std::string& url = overridden ? *settings.dev_archive_url_override : settings.dev_archive_url;
  if (auto r = check_dev_archive_url(url, overridden); !r) return util::fail(std::move(r.error()));
  return url;
}

util::Result<std::string> dev_archive_url() { return dev_archive_url(EndpointSettings::from_build()); }

// Fails at the first bad compiled-in value, in the order feed, key, version. The context is
// returned only when all three pass.
util::Result<Context> build_context(const Assets& assets, const BuildSettings& settings) {
  Context ctx;

  Config& config = ctx.config;
  config.product_name = kProductName;
  config.version = settings.version;
  config.identifier = settings.identifier;
  config.frontend_dist = "../dist";
  config.bundle.active = true;
  config.bundle.targets = "all";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};

  // The compiled-in feed is checked even when overridden, so a bad build never ships.
  if (auto r = check_feed_url(settings.feed_url, false); !r) return util::fail(std::move(r.error()));
  const std::string& feed = settings.feed_url_override ? *settings.feed_url_override : settings.feed_url;
  if (auto r = check_pubkey(settings.pubkey); !r) return util::fail(std::move(r.error()));
  config.plugins.shell.open = true;
  // A bad override does not fail the build: the error is kept in feed_error and no endpoint is set
  // here, not even the compiled-in one. Without an override the feed has already passed above, so
  // an empty Status stands for success.
  if (auto r = settings.feed_url_override ? check_feed_url(feed, true) : util::Status{}; !r) {
    config.plugins.updater.feed_error = std::move(r.error());
  } else {
    config.plugins.updater.endpoints = {feed};
  }
  config.plugins.updater.pubkey = settings.pubkey;
  config.plugins.updater.windows_install_mode = "passive";

  // The configuration keeps the version as text; the package data needs it parsed, so a malformed
  // version ends the build here.
  auto version = SemVer::parse(config.version);
  if (!version) return util::fail(std::move(version.error()));
  ctx.package_info.name = config.product_name;
  ctx.package_info.version = *version;
  ctx.package_info.authors = kAuthors;
  ctx.package_info.description = kDescription;
  ctx.package_info.package_name = kPackageName;

  ctx.default_window_icon = default_window_icon();
  ctx.assets = assets;
  return ctx;
}

util::Result<Context> build_context(const Assets& assets) {
  return build_context(assets, BuildSettings::from_build());
}

}  // namespace manifest

namespace run {
// Uses the settings from BuildSettings::from_build, so a feed override in the environment takes
// effect on this path.
util::Result<manifest::Context> inner(const manifest::Assets& assets) {
  return manifest::build_context(assets);
}
}  // namespace run
