// The package index client: which version of the core tool `korvane` the release
// channel should run, and which version of the backend `korvane-vantor` the chosen
// backend line should run, from the JSON interface of the package index.
//
// One checker is made with the application state and shared by every task; it keeps no
// state between requests (every check fetches the document again) and takes no lock,
// so checks may overlap. Requests are made on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/enums.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}

namespace update {

// One file of a release.
struct PyPIRelease {
  bool yanked = false;  // false when the member is absent
};

struct PyPIInfo {
  std::string version;  // the version the index reports as the current release
};

// Release key to its files. A key met twice in a document keeps its last file list.
using ReleaseMap = std::map<std::string, std::vector<PyPIRelease>>;

// The document the index returns for one package.
struct PyPIResponse {
  PyPIInfo info;
  ReleaseMap releases;
};

// Reads an index document. Each record is a JSON object whose unlisted members are
// skipped; a listed member met twice ("duplicate field `{}`"), of the wrong type
// ("invalid type: {found}, expected ...") or, for `info`, `releases` and `version`,
// missing ("missing field `{}`") fails the whole document, as does anything but white
// space after it. Errors are positioned as the JSON reader positions them.
util::Result<PyPIResponse> parse_pypi_response(std::string_view text);

// The package names the checker asks for.
inline constexpr std::string_view KORVANE_PACKAGE = "korvane";
inline constexpr std::string_view VANTOR_PACKAGE = "korvane-vantor";

// Limits of an index request.
inline constexpr std::chrono::milliseconds INDEX_TIMEOUT{30000};
inline constexpr std::uint64_t INDEX_MAX_BODY = std::uint64_t{64} << 20;  // 64 MiB

struct CheckerOptions {
  // Scheme, host, optional port and path prefix, no trailing slash.
  std::string index_url;
  // Total time per request; none: no limit.
  std::optional<std::chrono::milliseconds> timeout = INDEX_TIMEOUT;
  // Largest response body accepted.
  std::uint64_t max_body = INDEX_MAX_BODY;
};

class UpdateChecker {
 public:
  // The index of the manifest (KORVANE_DESKTOP_INDEX_URL overrides it) with the default
  // limits. Never fails: when the URL in effect is refused, every fetch fails with the
  // fetch context and the refusal as its cause.
  UpdateChecker();
  explicit UpdateChecker(CheckerOptions options);

  // GET {index}/pypi/{package}/json. A request that cannot be sent or gets no response
  // (connection, TLS, time-out, unusable URL) fails with "Failed to fetch PyPI info for
  // {package}"; a body that cannot be read or parsed (an error page included: the status
  // is not examined) fails with "Failed to parse PyPI response for {package}".
  util::Result<PyPIResponse> fetch_pypi(std::string_view package) const;

  // The version of `korvane` the channel should run: stable -> info.version; beta ->
  // the newest usable beta newer than info.version, else info.version; dev -> none,
  // with no request. Fetch failures are returned unchanged and unlogged.
  util::Result<std::optional<std::string>> check(settings::ReleaseChannel channel) const;

  // The version of `korvane-vantor` the backend line should run: stable ->
  // info.version; beta -> the newest usable release of any kind, else info.version.
  util::Result<std::string> check_vantor(settings::Backend backend) const;

  // --- Installs (update/install/installs.cpp; see update/install/install.h) ---------
  // They run pip with the user tree's interpreter only (the bundled or system Python is
  // refused before anything is logged) and, when pip fails over a missing RECORD file,
  // repair the tree once and try again. The caller holds the operation guard.

  // Installs korvane-vantor on the backend's line. Beta: "--upgrade --pre
  // korvane-vantor", no index request. Stable: pinned to check_vantor's version, which
  // moves an installed beta back to stable; when that lookup fails, WARN and unpinned.
  util::Status install_vantor(const framework::AppHandle& app, settings::Backend backend) const;

  // Installs the core tool: the development branch from its source archive (with
  // "--force-reinstall") when the channel is dev or `version` is exactly "dev", else
  // "korvane==version". Errors also: the archive URL in effect is refused.
  util::Status update_to(const framework::AppHandle& app, std::string_view version,
                         settings::ReleaseChannel channel) const;

  // Installs the core tool for a release channel (update/channel_switch.cpp): stable
  // and beta install exactly check(channel)'s version with update_to ("Could not
  // determine latest {stable|beta} version" when there is none; a check error as it
  // is); dev reinstalls the development branch (update_to "dev") without asking the
  // index.
  util::Status switch_channel(const framework::AppHandle& app, settings::ReleaseChannel channel) const;

  // Re-copies the user tree from the resources (ensure_user_python, reason Repair) on a
  // blocking thread. "Bundled-Python refresh task panicked or was cancelled" when that
  // task fails.
  util::Status repair_python_tree(const framework::AppHandle& app) const;

  // At start-up (update/repair_check.cpp): probes the core tool of the user tree and,
  // within the repair budget, repairs a broken tree and probes again. Never fails: every
  // outcome is logged, and the ones the user must act on are notified.
  void repair_python_tree_if_broken(const framework::AppHandle& app) const;

 private:
  util::Result<std::string> index_url_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::uint64_t max_body_;
};

}  // namespace update
