/*
 * Decides whether a directory holds only what an install put there, going by the marker file
 * inside it. The check reads the marker through the directory's descriptor, parses it into
 * relative paths, confirms that a required path is among them or below one, then walks the tree
 * for anything the marker doesn't account for. The first failure ends the check and comes back as
 * a message worded to follow the directory's name.
 */
#include "framework/updater/install_marker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>

#include "framework/updater/dir_fd.h"
#include "util/file_util.h"
#include "util/text.h"

namespace framework::updater {

namespace fs = std::filesystem;

util::Result<std::vector<std::string>> parse_install_marker(std::string_view text) {
  std::vector<std::string> entries;
  bool first = true;
  // The `first` test forces one pass on empty text, so an empty marker fails the header comparison
  // instead of skipping it.
  while (!text.empty() || first) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (first) {
      if (line != INSTALL_MARKER_HEADER)
        return util::fail(fmt::format("the first line is not {}", util::quoted(INSTALL_MARKER_HEADER)));
      first = false;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    bool ok = line.front() != '/' && line != INSTALL_MARKER;
    for (unsigned char c : line)
      if (c < 0x20 || c == 0x7f) ok = false;
    // Checks each component between slashes. Empty ones are refused too, so "a//b" and "a/" fail
    // just as "../a" does, and accepted entries compare byte for byte with the paths the walk
    // builds.
    for (std::string_view rest = line; ok;) {
      auto slash = rest.find('/');
      std::string_view c = rest.substr(0, slash);
      if (c.empty() || c == "." || c == "..") ok = false;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!ok) return util::fail(fmt::format("{} is not an entry inside the directory", util::quoted(line)));
    entries.emplace_back(line);
  }
  if (entries.empty()) return util::fail("it names no entry");
  return entries;
}

namespace detail {

namespace {

util::Result<std::vector<std::string>> read_marker(int dir_fd) {
  auto none = [] { return util::fail(fmt::format("it holds no {} marker", util::quoted(INSTALL_MARKER))); };
  // Whoever owns the installation owns its marker: the owner is checked on the directory.
  util::RegularFileOptions any_owner;
  any_owner.owner_only = false;
  auto opened = util::open_regular_file_at(dir_fd, std::string(INSTALL_MARKER), util::FileAccess::Read, any_owner);
  if (!opened) {
    // A missing marker and one refused as an entry give the same answer, that there is no marker;
    // other failures keep their cause.
    if (opened.error().os_error() == ENOENT || util::is_refused_entry(opened.error())) return none();
    return util::fail(std::move(opened.error()).context(fmt::format("cannot read its {}", INSTALL_MARKER)));
  }
  auto text = util::read_all(opened->get(), INSTALL_MARKER_MAX_BYTES);
  if (!text && text.error().os_error() == EFBIG)
    return util::fail(fmt::format("its {} is larger than {} bytes", INSTALL_MARKER, INSTALL_MARKER_MAX_BYTES));
  if (!text) return util::fail(std::move(text.error()).context(fmt::format("cannot read its {}", INSTALL_MARKER)));
  auto entries = parse_install_marker(*text);
  if (!entries) return util::fail(fmt::format("its {} is not valid: {}", INSTALL_MARKER, entries.error().message()));
  return entries;
}

// Whether the marker's entries cover `rel` (it or one of its ancestors is named).
bool covered(const std::vector<std::string>& entries, const std::string& rel) {
  // The character after the prefix must be a slash: "lib" covers "lib/a.so" but not "library".
  for (const auto& e : entries)
    if (rel == e || (rel.size() > e.size() && rel.compare(0, e.size(), e) == 0 && rel[e.size()] == '/')) return true;
  return false;
}

// The first entry below the directory that the marker neither names nor lies on the way
// to a named one; none when there is no such entry.
util::Result<std::optional<std::string>> first_foreign_entry(int root_fd, const std::vector<std::string>& entries) {
  std::set<std::string, std::less<>> owned(entries.begin(), entries.end());
  owned.emplace(INSTALL_MARKER);
  // Proper ancestors of the entries: "a/b/c" adds "a" and "a/b". These may exist as directories,
  // but their other contents are not thereby owned.
  std::set<std::string, std::less<>> on_the_way;
  for (const auto& e : entries)
    for (auto slash = e.find('/'); slash != std::string::npos; slash = e.find('/', slash + 1))
      on_the_way.insert(e.substr(0, slash));

  std::function<util::Result<std::optional<std::string>>(int, const std::string&)> walk =
      [&](int fd, const std::string& rel) -> util::Result<std::optional<std::string>> {
    auto names = list_dir(fd);
    if (!names) return util::fail(std::move(names.error()));
    for (const auto& n : *names) {
      std::string r = rel.empty() ? n : rel + "/" + n;
      // A named directory is accepted whole, without descending into it.
      if (owned.count(r)) continue;
      struct stat st {};
      // Only a real directory may stand on the way to an entry. A link or plain file of that name
      // falls through and is reported as foreign. With the sole entry "bin/app", "bin" is entered,
      // "bin/app" passes and "bin/notes" is returned.
      if (on_the_way.count(r) && ::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        auto sub = open_dir_at(fd, n);
        if (!sub) return util::fail(std::move(sub.error()));
        auto found = walk(sub->get(), r);
        // Both an error and a find stop the whole walk; only a subtree with nothing foreign lets
        // it go on.
        if (!found || *found) return found;
        continue;
      }
      return std::optional<std::string>(r);
    }
    return std::optional<std::string>();
  };
  return walk(root_fd, "");
}

}  // namespace

// An empty `required` skips the coverage test. That test consults the marker's text alone, not
// whether the path exists on disk.
util::Status check_tree(int dir_fd, const fs::path& required) {
  auto entries = read_marker(dir_fd);
  if (!entries) return util::fail(std::move(entries.error()));
  if (!required.empty() && !covered(*entries, required.string()))
    return util::fail(fmt::format("its {} does not name {}", INSTALL_MARKER, util::quoted(required)));
  auto foreign = first_foreign_entry(dir_fd, *entries);
  if (!foreign) return util::fail(std::move(foreign.error()));
  if (*foreign) return util::fail(fmt::format("{} was not put there by its install", util::quoted(**foreign)));
  return {};
}

}  // namespace detail

}  // namespace framework::updater
