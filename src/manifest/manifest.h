// The application manifest: the identity, version, plugin settings, default window icon
// and embedded assets that the program carries compiled in and hands to the desktop
// framework layer when the tray application starts. Nothing in it changes at run time and
// no configuration file is read for it. The command-line client never builds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/semver.h"
#include "util/error.h"

namespace manifest {

// The tail every compiled-in update feed URL ends with.
inline constexpr std::string_view FEED_URL_SUFFIX = "/releases/latest/download/latest.json";
// The environment variable that replaces the compiled-in feed URL (tests, mirrors).
inline constexpr const char* FEED_URL_ENV = "KORVANE_DESKTOP_UPDATE_FEED_URL";

// The environment variable that replaces the compiled-in package index base URL.
inline constexpr const char* INDEX_URL_ENV = "KORVANE_DESKTOP_INDEX_URL";
// The environment variable that replaces the compiled-in development-archive URL.
inline constexpr const char* DEV_ARCHIVE_URL_ENV = "KORVANE_DESKTOP_DEV_ARCHIVE_URL";
// The tail every development-archive URL ends with.
inline constexpr std::string_view DEV_ARCHIVE_URL_SUFFIX = "/archive/dev.zip";

// The embedded asset table: key ("/index.html") to the stored bytes.
class Assets {
 public:
  Assets() = default;
  explicit Assets(std::map<std::string, std::string, std::less<>> entries) : entries_(std::move(entries)) {}

  // The bytes stored under exactly this key, or nothing.
  std::optional<std::string_view> get(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// The table compiled into the program: only "/index.html", a placeholder page that is
// never shown (the application runs in the tray only). Stored uncompressed.
Assets embedded_assets();

struct PackageInfo {
  std::string name;         // "Korvane Vantor"
  SemVer version;           // parsed from the version text of the configuration record
  std::string authors;
  std::string description;  // "Desktop application for Korvane"
  std::string package_name; // "korvane-desktop"
};

struct ShellSettings {
  bool open = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // exactly one: the update feed's latest.json
  std::string pubkey;                  // the Base64 minisign public key
  std::string windows_install_mode;    // "passive"
  // Why there is no usable feed (a refused KORVANE_DESKTOP_UPDATE_FEED_URL); the endpoint
  // list is empty then. The updater's checks report it; everything else works.
  std::optional<util::Error> feed_error;
};

// The plugin settings: exactly two entries, "shell" and "updater".
struct PluginSettings {
  ShellSettings shell;
  UpdaterSettings updater;

  // The plugin names, in order: "shell", "updater".
  std::vector<std::string> names() const;
  // The compact JSON form:
  // {"shell":{"open":true},"updater":{"endpoints":[URL],"pubkey":KEY,"windows":{"installMode":"passive"}}}
  std::string to_json() const;
};

struct BundleSettings {
  bool active = true;
  std::string targets;             // "all"
  std::vector<std::string> icons;  // the packaging icons, in order
};

// The configuration record.
struct Config {
  std::string product_name;  // "Korvane Vantor"
  std::string version;       // "1.1.3", the one place the version text stands
  std::string identifier;    // reverse-domain, 18 characters
  std::string frontend_dist; // "../dist", holding only the placeholder page
  BundleSettings bundle;
  PluginSettings plugins;
};

// Raw 8-bit RGBA pixels.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// The application context. There is no application icon, no tray icon (the tray makes
// its own) and no frontend command table: the program has no webview, so no frontend
// command can ever be admitted.
struct Context {
  Config config;
  PackageInfo package_info;
  Icon default_window_icon;  // 32 x 32, 4096 bytes
  Assets assets;
};

// The build-time values the context is made of.
struct BuildSettings {
  std::string version;                           // build_config::VERSION
  std::string identifier;                        // build_config::APP_IDENTIFIER
  std::string feed_url;                          // build_config::UPDATE_FEED_URL
  std::optional<std::string> feed_url_override;  // KORVANE_DESKTOP_UPDATE_FEED_URL, when set and not empty
  std::string pubkey;                            // build_config::UPDATE_PUBKEY

  // The compiled-in values and the feed override from the environment.
  static BuildSettings from_build();
};

// Builds the application context from the embedded assets. Fails when the version is not
// a semantic version, the verification key is not a minisign Ed25519 public key in the
// manifest's form, or the compiled-in feed URL is refused (see check_feed_url). A refused
// feed override does not fail it: the updater's settings carry the error instead.
util::Result<Context> build_context(const Assets& assets);
util::Result<Context> build_context(const Assets& assets, const BuildSettings& settings);

// Checks the manifest's form of the update verification key: 152 Base64 characters that
// decode to two lines ended by line feeds, a 56-character "untrusted comment: " line
// ending in the 16 hexadecimal digits of the key id, and 56 Base64 characters of 42 bytes
// ("Ed", the 8-byte key id that the comment names, the 32-byte Ed25519 key).
util::Status check_pubkey(std::string_view pubkey);

// Checks the update feed URL. The compiled-in URL must be https, name a host, end in
// "/releases/latest/download/latest.json" and hold no "{{" placeholders. An override from
// the environment must be https, or http on 127.0.0.1 (local test feeds).
util::Status check_feed_url(std::string_view url, bool from_override);

// The outside endpoints of the update code: the package index and the development-
// branch archive of the core tool. Compiled-in values, replaced by environment
// overrides for tests and mirrors.
struct EndpointSettings {
  std::string index_url;                                // build_config::INDEX_URL
  std::optional<std::string> index_url_override;        // KORVANE_DESKTOP_INDEX_URL, when set and not empty
  std::string dev_archive_url;                          // build_config::DEV_ARCHIVE_URL
  std::optional<std::string> dev_archive_url_override;  // KORVANE_DESKTOP_DEV_ARCHIVE_URL, when set and not empty

  // The compiled-in values and the overrides from the environment.
  static EndpointSettings from_build();
};

// Checks a package index base URL (scheme, host, optional port and path prefix; the
// program appends "/pypi/{package}/json"): no trailing slash, query, fragment, white
// space or control characters. The compiled-in URL must be https and name a host; an
// override must be https, or http on 127.0.0.1 (local test indexes).
util::Status check_index_url(std::string_view url, bool from_override);

// Checks a development-archive URL: it must end in "/archive/dev.zip" and hold no white
// space or control characters. The compiled-in URL must be https and name a host; an
// override must be https, or http on 127.0.0.1.
util::Status check_dev_archive_url(std::string_view url, bool from_override);

// The package index base URL in effect: the override when given, else the compiled-in
// value. Fails when the one in effect is refused by check_index_url.
util::Result<std::string> index_url(const EndpointSettings& settings);
util::Result<std::string> index_url();

// The development-archive URL in effect, likewise (check_dev_archive_url).
util::Result<std::string> dev_archive_url(const EndpointSettings& settings);
util::Result<std::string> dev_archive_url();

// The 32 x 32 RGBA default window icon (our own artwork, drawn in code).
Icon default_window_icon();

}  // namespace manifest

namespace run {
// The name under which the application assembly obtains the context: the same as
// manifest::build_context with the compiled-in values.
util::Result<manifest::Context> inner(const manifest::Assets& assets);
}  // namespace run
