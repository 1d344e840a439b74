// Fuzzes the version order: parsing never misbehaves, and the comparison is a strict
// order that agrees with the parsed lists (irreflexive, asymmetric, transitive), with
// empty parses comparing as neither newer nor older.
//
// Input: up to three version texts separated by line feeds; the remaining lines form
// a release map (one key per line, a trailing "!" marks the release as yanked only).
#include "update/version.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using update::version::is_newer_version;
using update::version::parse_version;

struct File {
  bool yanked = false;
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = input.find('\n');
    lines.push_back(input.substr(0, nl));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  while (lines.size() < 3) lines.emplace_back();
  std::string_view a = lines[0], b = lines[1], c = lines[2];

  auto pa = parse_version(a);
  auto pb = parse_version(b);
  bool ab = is_newer_version(a, b);
  bool ba = is_newer_version(b, a);
  check(!is_newer_version(a, a));
  check(!(ab && ba));
  check(ab == (!pa.empty() && !pb.empty() && pb < pa));
  if (pa.empty() || pb.empty()) check(!ab && !ba);
  if (ab && is_newer_version(b, c)) check(is_newer_version(a, c));

  std::vector<std::pair<std::string, std::vector<File>>> releases;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::string_view key = lines[i];
    bool yanked_only = !key.empty() && key.back() == '!';
    if (yanked_only) key.remove_suffix(1);
    releases.emplace_back(std::string(key), std::vector<File>{File{yanked_only}});
  }
  auto latest = update::version::find_latest_any(releases);
  if (latest) {
    check(update::version::is_release_key(*latest));
    for (const auto& [key, files] : releases) {
      if (update::version::is_release_key(key) && !files.front().yanked)
        check(!is_newer_version(key, *latest));
    }
  }
  auto target = update::version::select_beta_target(releases, a);
  check(target == a || (update::version::is_beta_key(target) && is_newer_version(target, a)));
  return 0;
}
