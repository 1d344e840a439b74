// The test world: Python trees with the test-world packages `korvane` and
// `korvane-vantor`, their wheels, the dev-channel source archive and a local package
// index, all built from tests/fixtures/python with Debian's /usr/bin/python3.
//
// Built artefacts are cached under <build dir>/test-world, keyed by the fixture sources
// and the interpreter, and shared by every test process (a file lock serialises the
// first build). Never change a cached tree in place: copy it with `copy_tree`.
//
// Children get a scrubbed environment: no inherited PIP_* or PYTHON* variables (the
// machines set their own), PIP_CONFIG_FILE=/dev/null, PIP_DISABLE_PIP_VERSION_CHECK=1,
// PIP_NO_INPUT=1 and PIP_NO_CACHE_DIR=1 (pip keeps out of the real HOME).
//
// Failures throw std::runtime_error, which fails the test that called.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "support/test_support.h"

namespace testworld {

inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";
// The versions of the packages in the default resources tree.
inline constexpr const char* BUNDLED_KORVANE_VERSION = "2025.2.0";
inline constexpr const char* BUNDLED_VANTOR_VERSION = "2025.2.0";
inline constexpr const char* DEV_ARCHIVE_VERSION = "2025.3.0.dev0";

// tests/fixtures/python in the source tree.
std::filesystem::path fixtures_dir();

// This process's environment without PIP_* and PYTHON* variables (and VIRTUAL_ENV),
// with the pip settings above, then `extra` on top.
std::map<std::string, std::string> scrubbed_env(const std::map<std::string, std::string>& extra = {});

// Scrubs this process's own environment the same way while alive, for code under test
// that passes its environment on to Python and pip. Restores every change at the end.
class ScrubbedProcessEnv {
 public:
  explicit ScrubbedProcessEnv(const std::map<std::string, std::string>& extra = {});
  ~ScrubbedProcessEnv();
  ScrubbedProcessEnv(const ScrubbedProcessEnv&) = delete;
  ScrubbedProcessEnv& operator=(const ScrubbedProcessEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs a program with the scrubbed environment (plus `extra`) in the working directory
// "/"; nothing is thrown for a failing program.
testsupport::ProcessResult run(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& extra = {},
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(300000));

// --- Cached artefacts --------------------------------------------------------------

// A wheel of "korvane" or "korvane-vantor" at any version (stable or pre-release).
std::filesystem::path wheel(const std::string& dist, const std::string& version);

// The dev-channel source archive of the core tool (a code host's "archive/dev.zip"),
// installable by pip offline.
std::filesystem::path dev_archive(const std::string& version = DEV_ARCHIVE_VERSION);

struct TreeSpec {
  std::string korvane = BUNDLED_KORVANE_VERSION;
  std::string vantor = BUNDLED_VANTOR_VERSION;
};

// A resources directory whose `python` is a venv of /usr/bin/python3 with pip,
// korvane and korvane-vantor installed: what KORVANE_DESKTOP_RESOURCE_DIR points at.
// Read only; copy it to change it.
std::filesystem::path resources_dir(const TreeSpec& spec = {});
inline std::filesystem::path resources_tree(const TreeSpec& spec = {}) { return resources_dir(spec) / "python"; }

// The interpreter of a tree: <tree>/bin/python3.
inline std::filesystem::path tree_python(const std::filesystem::path& tree) { return tree / "bin" / "python3"; }

// Copies a tree like `cp -a`: links are recreated with their texts, never followed.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// A fresh venv of /usr/bin/python3 without pip (fast; for hand-made dist-info trees).
void make_bare_venv(const std::filesystem::path& dest);

// The site-packages directory of a venv made from /usr/bin/python3.
std::filesystem::path site_packages(const std::filesystem::path& tree);

// Writes `_fixture_faults.json` into the installed package ("korvane" or
// "korvane_vantor") of a tree, making it misbehave as the package's __main__ describes;
// an empty text removes the file.
void set_faults(const std::filesystem::path& tree, const std::string& import_name, const std::string& json);

// The call log of a scripted pip that appends one line per run, its arguments joined by
// 0x1f: every run's arguments (without the interpreter and "-m pip"). A missing log is
// no runs.
std::vector<std::vector<std::string>> read_pip_calls(const std::filesystem::path& log);

// --- Local package index -----------------------------------------------------------

// The local index server on 127.0.0.1 (ephemeral port), scripted from the test. Every
// change is published at once; the server re-reads its configuration per request.
class IndexServer {
 public:
  IndexServer();
  ~IndexServer();
  IndexServer(const IndexServer&) = delete;
  IndexServer& operator=(const IndexServer&) = delete;

  // A release with one wheel of the test-world package (built and served).
  void add_release(const std::string& package, const std::string& version, bool yanked = false);
  // A release key whose file list is empty.
  void add_empty_release(const std::string& package, const std::string& version);
  // A release file entry by name only (listed in the JSON API; served when `local` is given).
  void add_file(const std::string& package, const std::string& version, const std::string& filename,
                bool yanked = false, const std::optional<std::filesystem::path>& local = std::nullopt);
  // info.version of the package (default: the last release added).
  void set_info_version(const std::string& package, const std::string& version);
  // A scripted answer for a path (checked before everything else).
  void set_route(const std::string& path, int status, const std::string& body,
                 const std::string& content_type = "application/json", double delay_seconds = 0);
  // Serves a file's bytes at a path (e.g. "/korvane/archive/dev.zip").
  void serve_file(const std::string& path, const std::filesystem::path& file);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // "http://127.0.0.1:PORT/simple" (for PIP_INDEX_URL)
  std::string simple_url() const { return base_url() + "/simple"; }
  // Requests served so far, by path.
  std::map<std::string, int> hits() const;
  int hits(const std::string& path) const;
  // The server's access log.
  std::string log() const;

 private:
  struct FileEntry {
    std::string filename;
    bool yanked = false;
  };
  struct Package {
    std::string name;
    std::optional<std::string> info_version;
    std::vector<std::pair<std::string, std::vector<FileEntry>>> releases;
  };
  Package& package(const std::string& name);
  std::vector<FileEntry>& release(const std::string& package, const std::string& version);
  void publish();

  testsupport::TempDir dir_{"kvix"};
  std::vector<Package> packages_;
  std::vector<std::pair<std::string, std::string>> routes_;  // path -> JSON object text
  std::optional<platform::process::Child> child_;
  platform::process::UniqueFd stdin_;
  std::uint16_t port_ = 0;
};

// --- Small HTTP client for 127.0.0.1 ----------------------------------------------

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One GET to 127.0.0.1:port; none when nothing answers within the time-out.
std::optional<HttpResponse> http_get(std::uint16_t port, const std::string& path,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// A socket bound to 127.0.0.1:port (0: an ephemeral port) and, unless told otherwise,
// listening: another program on the port. Nothing is ever accepted; the kernel's backlog
// completes connections all the same.
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0, bool listen = true);
  std::uint16_t port() const { return port_; }
  void close() { fd_.reset(); }

 private:
  platform::process::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace testworld
