// The update feed: a `latest.json` document that describes the newest release of the
// desktop application, and the record an update check gives when it offers a newer one.
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2025-05-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}, ...}}
//
// `version` and `platforms` are required, `notes` and `pub_date` optional (text or
// null); other members are ignored. Texts from the feed are plain text: nothing here
// interprets them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/updater/fetch.h"
#include "manifest/semver.h"
#include "util/error.h"

namespace framework::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct FeedDocument {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry, std::less<>> platforms;
};

// What the update check gives when the feed offers a newer release.
struct UpdateRecord {
  std::string version;          // the offered version (semantic-version text)
  std::string current_version;  // the running application's version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string platform_key;     // the `platforms` key that was chosen
  std::string download_url;
  std::string signature;        // the archive's minisign signature as the feed gives it
  Headers headers;              // request headers configured on the updater (none here)
};

// Where this build runs, as the feed names it.
struct Platform {
  std::string os;                          // "linux"
  std::string arch;                        // "x86_64", "aarch64", ...
  std::optional<std::string> bundle_type;  // "deb", "rpm", "appimage"; none when unpackaged

  // The keys tried in `platforms`, in order: "os-arch-bundle" (when there is a bundle
  // type), then "os-arch".
  std::vector<std::string> keys() const;
};

// This build's platform, with the bundle type from the executable's marker.
Platform current_platform();
// The processor architecture this program was built for.
std::string_view current_arch();

// Parses a feed document. Errors name the member at fault, e.g.
// "the update feed has no `version`", "`platforms.linux-x86_64.url` is not a string".
util::Result<FeedDocument> parse_feed(std::string_view json_text);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, also written
// percent-encoded (%7B%7B...%7D%7D, either case), with the values. The bundle type of an
// unpackaged build is replaced by "unknown".
std::string fill_placeholders(std::string_view url, std::string_view current_version, const Platform& platform);

// Semantic-version precedence: negative, zero or positive as a is older than, equal to or
// newer than b (build metadata ignored; a pre-release is older than its release).
int compare_semver(const manifest::SemVer& a, const manifest::SemVer& b);

// The update the document offers to an application at `current`, or none when the feed's
// version is not newer. Fails when the feed's version is not a semantic version or no
// platform entry matches.
util::Result<std::optional<UpdateRecord>> select_update(const FeedDocument& feed, const manifest::SemVer& current,
                                                        const Platform& platform);

}  // namespace framework::updater
