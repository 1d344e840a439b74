/*
 * Turns checked configuration into an updater that asks feed endpoints for a newer version and
 * takes an archive's bytes from signature check to installation. The public key and current
 * version are parsed once, at creation, and every later step reuses them. The intended order is
 * check, can_install, parse_signature, verify_archive, stage, commit; stage accepts only a
 * VerifiedArchive, so the signature check cannot be skipped. Failures travel back as results, and
 * the feed loop also logs each one before trying another endpoint.
 */
#include "framework/updater/updater.h"

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "korvane/build_config.h"
#include "logging/log.h"
#include "util/text.h"

namespace framework::updater {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::updater";

// Compares names without regard to ASCII case, as HTTP field names require, so a configured
// "ACCEPT" counts as "accept". The value is not looked at: a header with an empty value is still
// present.
bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) {
      char a = n[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

std::string user_agent() { return fmt::format("korvane-desktop-updater/{}", build_config::VERSION); }

// Every failing check comes before the constructor call, so an Updater that exists has at least
// one endpoint, a parsed key and a parsed version.
util::Result<Updater> Updater::create(UpdaterConfig config) {
  if (config.endpoints.empty()) return util::fail("the updater has no update feed endpoint");
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return util::fail(std::move(key.error()).context("the updater's verification key is unusable"));
  auto current = manifest::SemVer::parse(config.current_version);
  if (!current) return util::fail(std::move(current.error()).context("the application's version is not a semantic version"));
  return Updater(std::move(config), std::move(*key), std::move(*current));
}

util::Result<Updater> Updater::from_app(const framework::AppHandle& app) {
  const auto& settings = app.context().config.plugins.updater;
  if (settings.feed_error) return util::fail(*settings.feed_error);
  UpdaterConfig config;
  config.endpoints = settings.endpoints;
  config.pubkey = settings.pubkey;
  config.current_version = app.version();
  // A missing install target does not fail creation: check still works without one. The reason is
  // kept in the configuration, and can_install and stage report it later.
  if (auto target = default_install_target(app.process())) {
    config.install_target = std::move(*target);
  } else {
    config.install_target_error = std::move(target.error());
  }
  return create(std::move(config));
}

util::Result<std::optional<UpdateRecord>> Updater::check() const {
  FetchOptions options;
  options.headers = config_.headers;
  if (!has_header(options.headers, "accept")) options.headers.emplace_back("Accept", "application/json");
  options.user_agent = user_agent();
  options.max_bytes = config_.feed_max_bytes;
  options.connect_timeout = config_.connect_timeout;
  options.total_timeout = config_.feed_timeout;

  std::optional<util::Error> last_error;
  for (const auto& endpoint : config_.endpoints) {
    std::string url = fill_placeholders(endpoint, config_.current_version, config_.platform);
    // Declared inside the loop so that each endpoint starts with an empty body; bytes received
    // before a failed transfer cannot end up in front of the next endpoint's document.
    std::string body;
    auto head = fetch(url, options, nullptr, [&](std::string_view chunk) {
      body.append(chunk);
      return util::Status{};
    });
    if (!head) {
      LOG_DEBUG("Update feed {} failed: {:#}", util::quoted(url), head.error());
      last_error = std::move(head.error());
      continue;
    }
    // This test must precede the range test: 204 lies within 200 to 299, and its empty body would
    // otherwise go to the parser. It also ends the search, so if the first endpoint answers 500
    // and the second 204, the result is "no update" and the earlier error is dropped.
    if (head->status == 204) return std::optional<UpdateRecord>();
    if (head->status < 200 || head->status > 299) {
      last_error = util::Error(fmt::format("the update feed answered with status {}", status_text(head->status)));
      LOG_DEBUG("Update feed {}: {}", util::quoted(url), *last_error);
      continue;
    }
    auto doc = parse_feed(body);
    if (!doc) {
      LOG_DEBUG("Update feed {}: {:#}", util::quoted(url), doc.error());
      last_error = std::move(doc.error());
      continue;
    }
    auto record = select_update(*doc, current_, config_.platform);
    if (!record) {
      LOG_DEBUG("Update feed {}: {:#}", util::quoted(url), record.error());
      last_error = std::move(record.error());
      continue;
    }
    // The record gets the configured headers, not options.headers, so the Accept value added above
    // for the JSON feed is not carried along with the update.
    if (*record) (*record)->headers = config_.headers;
    // Reached with an update or with an empty optional. Either one is a usable answer, so the
    // remaining endpoints are not asked whether they offer something newer.
    return record;
  }
  return util::fail(last_error ? std::move(*last_error) : util::Error("no update feed endpoint answered"));
}

util::Status Updater::can_install() const {
  if (!config_.install_target) {
    if (config_.install_target_error) return util::fail(*config_.install_target_error);
    return util::fail("there is no installation to update");
  }
  return check_install_target(*config_.install_target);
}

util::Result<minisign::Signature> Updater::parse_signature(std::string_view signature) const {
  auto parsed = minisign::parse_signature(signature);
  if (!parsed) return util::fail(fmt::format("signature verification failed: {}", parsed.error().message()));
  // Compares key ids only, which needs no archive bytes. A match does not show that the signature
  // is valid; that is settled by verify_archive once the bytes are there.
  if (parsed->key_id != key_.key_id)
    return util::fail(fmt::format("signature verification failed: the signature was made with key {}, not with the update key {}",
                                  minisign::key_id_hex(parsed->key_id), minisign::key_id_hex(key_.key_id)));
  return parsed;
}

util::Status Updater::verify(std::string_view bytes, std::string_view signature) const {
  if (auto st = minisign::verify(key_, signature, bytes); !st)
    return util::fail(fmt::format("signature verification failed: {}", st.error().message()));
  return {};
}

// Takes the bytes by value and moves the same string into the result, so what gets unpacked later
// is exactly what was checked.
util::Result<VerifiedArchive> Updater::verify_archive(std::string bytes, std::string_view signature) const {
  if (auto st = verify(bytes, signature); !st) return util::fail(std::move(st.error()));
  return VerifiedArchive(std::move(bytes));
}

util::Result<VerifiedArchive> Updater::verify_archive(std::string bytes, const minisign::Signature& signature) const {
  if (auto st = minisign::verify(key_, signature, bytes); !st)
    return util::fail(fmt::format("signature verification failed: {}", st.error().message()));
  return VerifiedArchive(std::move(bytes));
}

util::Result<StagedInstall> Updater::stage(const VerifiedArchive& archive) const {
  if (!config_.install_target) {
    if (config_.install_target_error) return util::fail(*config_.install_target_error);
    return util::fail("there is no installation to update");
  }
  return stage_archive(archive.bytes(), *config_.install_target, config_.extract_limits);
}

util::Status Updater::commit(StagedInstall& staged) const { return commit_staged(staged, true); }

util::Status Updater::install(const VerifiedArchive& archive) const {
  // The staged install is a local of this call. Callers that want to do something between
  // unpacking and swapping call stage and commit themselves.
  auto staged = stage(archive);
  if (!staged) return util::fail(std::move(staged.error()));
  return commit(*staged);
}

}  // namespace framework::updater
