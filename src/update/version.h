// The version order used for every comparison of package versions: which index release
// is newer than what is installed, the newest release of any kind, the newest beta, and
// whether a preserved user version beats the bundled one.
//
// It is a small, forgiving order of its own, not Python's full version rules: a text
// becomes a list of (release number, kind rank, kind number) triples and the lists are
// compared lexicographically. Nothing here fails; a text that yields no part is never
// newer and never older than anything.
//
// Pure code: no logging, no system calls, so it can be fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update::version {

// Kind ranks of the text after a piece's release number.
inline constexpr std::uint8_t RANK_DEV = 0;
inline constexpr std::uint8_t RANK_ALPHA = 1;
inline constexpr std::uint8_t RANK_BETA = 2;
inline constexpr std::uint8_t RANK_RC = 3;
inline constexpr std::uint8_t RANK_OTHER = 4;
inline constexpr std::uint8_t RANK_FINAL = 255;  // nothing after the release number

struct VersionPart {
  std::uint32_t release = 0;
  std::uint8_t kind_rank = RANK_FINAL;
  std::uint32_t kind_number = 0;

  // Compared field by field in declaration order.
  auto operator<=>(const VersionPart&) const = default;
};

using ParsedVersion = std::vector<VersionPart>;

// Parses a version text; unreadable pieces are left out, so the result may be empty.
ParsedVersion parse_version(std::string_view text);

// True when `candidate` is newer than `reference`. False whenever either parses empty.
bool is_newer_version(std::string_view candidate, std::string_view reference);

// A release key worth considering at all: non-empty and starting with an ASCII digit.
// (Whether the release has a file that is not yanked is checked by the callers below.)
bool is_release_key(std::string_view key);

// A beta key: holds the bytes ASCII digit, "b", ASCII digit somewhere (as in 2025.3.0b2).
bool is_beta_key(std::string_view key);

namespace detail {

template <class Files>
bool has_unyanked_file(const Files& files) {
  for (const auto& file : files) {
    if (!file.yanked) return true;
  }
  return false;
}

// The newest usable key of the map among those that pass `want`; ties keep the key met
// first in the map's iteration order.
template <class ReleaseMap, class Pred>
std::optional<std::string> newest_usable(const ReleaseMap& releases, Pred want) {
  const std::string* best = nullptr;
  for (const auto& [key, files] : releases) {
    const std::string& k = key;
    if (!is_release_key(k) || !has_unyanked_file(files) || !want(k)) continue;
    if (best == nullptr || is_newer_version(k, *best)) best = &k;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace detail

// The release map of a package index document: anything iterable as (key, files)
// pairs, where key converts to const std::string& and each file has a bool `yanked`
// (std::map<std::string, std::vector<PyPIRelease>>, or the pairs in document order).
// The iteration order decides between keys that compare equal; keep it deterministic.

// The key of the newest usable release (a release key with a file that is not yanked).
template <class ReleaseMap>
std::optional<std::string> find_latest_any(const ReleaseMap& releases) {
  return detail::newest_usable(releases, [](std::string_view) { return true; });
}

// The key of the newest usable beta release when it is newer than `latest_stable`,
// otherwise `latest_stable`.
template <class ReleaseMap>
std::string select_beta_target(const ReleaseMap& releases, std::string_view latest_stable) {
  auto beta = detail::newest_usable(releases, [](std::string_view k) { return is_beta_key(k); });
  if (beta && is_newer_version(*beta, latest_stable)) return *beta;
  return std::string(latest_stable);
}

}  // namespace update::version
