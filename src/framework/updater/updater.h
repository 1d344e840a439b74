// The updater of the desktop framework layer: checks the update feed, verifies
// downloaded archives against their minisign signatures with the compiled-in key, and
// installs verified archives. Downloading the archive is the caller's (see
// app_update/download.h).
//
// Typical use:
//   auto updater = framework::updater::Updater::from_app(app);       // or ::create(config)
//   auto record = updater->check();                                  // none: up to date
//   updater->can_install();                     // before anything is downloaded
//   auto signature = updater->parse_signature((*record)->signature); // before the download
//   auto bytes = app_update::download_update_bytes(**record, ...);
//   auto verified = updater->verify_archive(std::move(*bytes), *signature);
//   auto staged = updater->stage(*verified);    // blocking: unpacked and checked
//   updater->commit(*staged);                   // blocking: swapped in
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/updater/feed.h"
#include "framework/updater/fetch.h"
#include "framework/updater/install.h"
#include "framework/updater/minisign.h"
#include "manifest/semver.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}

namespace framework::updater {

// The User-Agent of every request of the updater and of the archive download.
std::string user_agent();

struct UpdaterConfig {
  // The feed URLs, tried in turn (placeholders allowed).
  std::vector<std::string> endpoints;
  // The verification key, in any form parse_public_key reads (the manifest's form).
  std::string pubkey;
  // The running application's version (a semantic version).
  std::string current_version;
  Platform platform = current_platform();
  // Request headers sent with the feed request and carried into update records.
  Headers headers;
  // The feed request's limits.
  std::uint64_t feed_max_bytes = 1 << 20;
  std::chrono::milliseconds feed_timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  // Where install puts the update; none: install fails (see default_install_target).
  std::optional<InstallTarget> install_target;
  // Why no install target could be found, when there is none.
  std::optional<util::Error> install_target_error;
  ExtractLimits extract_limits;
};

// Archive bytes whose signature has been verified. Only Updater::verify_archive makes
// one, so only verified bytes can reach install.
class VerifiedArchive {
 public:
  const std::string& bytes() const { return bytes_; }

 private:
  friend class Updater;
  explicit VerifiedArchive(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

class Updater {
 public:
  // Fails when the key or the current version cannot be parsed, or there is no endpoint.
  static util::Result<Updater> create(UpdaterConfig config);
  // The manifest's endpoints (with KORVANE_DESKTOP_UPDATE_FEED_URL already applied) and
  // key, the application's version, this platform, and the installation this process
  // runs from.
  static util::Result<Updater> from_app(const framework::AppHandle& app);

  const UpdaterConfig& config() const { return config_; }
  const minisign::PublicKey& key() const { return key_; }

  // Requests each endpoint in turn with Accept: application/json (unless the headers
  // hold an Accept) and our User-Agent: 204 means no update; a transport failure, a
  // status outside 2xx or an unusable document moves on to the next endpoint; the last
  // failure is the error when none answers. A usable answer gives the update when the
  // feed's version is newer than the current one, else none.
  util::Result<std::optional<UpdateRecord>> check() const;

  // Whether the installation may be replaced at all (framework::updater::
  // check_install_target), without changing anything: known before an update is
  // downloaded. Fails when there is no install target, with the reason there is none.
  util::Status can_install() const;

  // Parses a signature text (the file or its Base64) and checks that it was made with our
  // key, before anything is downloaded. Errors begin "signature verification failed: ".
  util::Result<minisign::Signature> parse_signature(std::string_view signature) const;

  // Checks the archive's signature with the configured key.
  util::Status verify(std::string_view bytes, std::string_view signature) const;
  // The same, handing the bytes on for install when they verify.
  util::Result<VerifiedArchive> verify_archive(std::string bytes, std::string_view signature) const;
  util::Result<VerifiedArchive> verify_archive(std::string bytes, const minisign::Signature& signature) const;

  // Unpacks verified bytes beside the installation and checks them (stage_archive); the
  // installation is not touched. Blocking: run it on the blocking pool.
  util::Result<StagedInstall> stage(const VerifiedArchive& archive) const;
  // Swaps the staged update in (commit_staged), keeping the previous installation until
  // the relaunch. Blocking.
  util::Status commit(StagedInstall& staged) const;
  // stage, then commit.
  util::Status install(const VerifiedArchive& archive) const;

 private:
  Updater(UpdaterConfig config, minisign::PublicKey key, manifest::SemVer current)
      : config_(std::move(config)), key_(std::move(key)), current_(std::move(current)) {}

  UpdaterConfig config_;
  minisign::PublicKey key_;
  manifest::SemVer current_;
};

}  // namespace framework::updater
