/*
 * Names the entries that an update puts beside the installation, and finds and removes those whose
 * process has ended. find_leftovers opens the parent directory, and leftovers_at filters its
 * entries by name, process and owner, then drops the whole list unless the installation itself is
 * whole. remove_named_leftovers deletes what it is given without repeating those tests, so its
 * names should come from find_leftovers for the same target. The format in next_name and the
 * parsing in leftovers_at must change together.
 */
#include "framework/updater/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "framework/updater/dir_fd.h"
#include "framework/updater/install_marker.h"
#include "framework/updater/staged_install.h"
#include "logging/log.h"
#include "util/text.h"

namespace framework::updater {

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::updater";

// Tells apart the names made within one process, as the pid tells apart processes. It is atomic,
// so concurrent callers get different numbers.
std::atomic<std::uint64_t> g_staging_counter{0};

// Why `name` in the open directory is not a whole installation of the target's kind: a
// regular file, or a directory whose marker names its executable, which is there.
util::Status whole_installation_at(int parent_fd, const std::string& name, const InstallTarget& target) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return util::fail(util::Error::last_os_error());
  if (target.kind == InstallTarget::Kind::File)
    return S_ISREG(st.st_mode) ? util::Status{} : util::fail("it is not a file");
  if (!S_ISDIR(st.st_mode)) return util::fail("it is not a directory");
  auto dir = detail::open_dir_at(parent_fd, name);
  if (!dir) return util::fail(std::move(dir.error()));
  if (auto tree = detail::check_tree(dir->get(), target.required_file); !tree) return tree;
  // check_tree is given the required path to look for in the marker; this looks for the file
  // itself. A link in its place does not count, because it is not followed.
  if (!target.required_file.empty()) {
    struct stat exe {};
    if (::fstatat(dir->get(), target.required_file.c_str(), &exe, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(exe.st_mode))
      return util::fail(fmt::format("it holds no file {}", util::quoted(target.required_file)));
  }
  return {};
}

}  // namespace

namespace fs = std::filesystem;

namespace detail {

std::string next_name(const std::string& name, std::string_view kind) {
  // For the name "korvane" and the kind "update", process 812 first gets ".korvane.update-812-0".
  return fmt::format(".{}.{}-{}-{}", name, kind, ::getpid(), g_staging_counter.fetch_add(1));
}

// The names of the leftovers beside `name` in the open parent directory (see
// find_leftovers).
std::vector<std::string> leftovers_at(int parent_fd, const fs::path& parent, const std::string& name,
                                      const InstallTarget& target, bool including_own_pid) {
  std::vector<std::string> found;
  auto names = list_dir(parent_fd);
  if (!names) return found;
  const std::string prefixes[] = {"." + name + ".update-", "." + name + ".old-"};
  for (const auto& n : *names) {
    std::string_view rest;
    for (const auto& p : prefixes)
      if (n.size() > p.size() && n.compare(0, p.size(), p) == 0) rest = std::string_view(n).substr(p.size());
    // "{pid}-{counter}"
    auto dash = rest.find('-');
    // ".korvane.update-812-0" leaves "812-0" with dash at 3. An entry with neither prefix leaves
    // rest empty and is skipped here, as is one with no pid or no counter.
    if (rest.empty() || dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) continue;
    bool digits = true;
    for (std::size_t i = 0; i < rest.size(); ++i)
      if (i != dash && (rest[i] < '0' || rest[i] > '9')) digits = false;
    // A second dash fails the digit test. At most nine digits are taken for the pid, so the
    // largest value, 999999999, fits a 32-bit pid_t and stol cannot overflow.
    if (!digits || dash > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
    // For kill, 0 means the caller's process group and not a process, so it could not show whether
    // the maker is alive.
    if (pid <= 0) continue;
    // This process is alive, so the test with kill would keep all of its own names; they are
    // decided here instead. For other pids, signal 0 sends nothing and only asks whether the
    // process exists, and EPERM means that it does but belongs to another user.
    if (pid == ::getpid()) {
      if (!including_own_pid || is_kept_previous(parent, n)) continue;
    } else if (::kill(pid, 0) == 0 || errno == EPERM) {
      continue;  // that process is alive: maybe in the middle of an update
    }
    struct stat st {};
    if (::fstatat(parent_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !owned_by_us(st)) continue;
    found.push_back(n);
  }
  if (found.empty()) return found;
  // Runs only when something was found. On failure the entries are logged and an empty list is
  // returned, so callers have nothing to remove.
  if (auto whole = whole_installation_at(parent_fd, name, target); !whole) {
    for (const auto& n : found)
      LOG_WARN("Kept {}, left by an interrupted update: {} is not a whole installation ({}), so it may be the only one",
               util::quoted(parent / n), util::quoted(parent / name), whole.error());
    return {};
  }
  return found;
}

void remove_named_leftovers(int parent_fd, const fs::path& parent, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // A failure is logged and the loop goes on, so one stubborn entry does not keep the others.
    if (auto removed = remove_at(parent_fd, n); !removed) {
      LOG_WARN("Could not remove {}, left by an interrupted update: {}", util::quoted(parent / n), removed.error());
    } else {
      LOG_INFO("Removed {}, left by an interrupted update", util::quoted(parent / n));
    }
  }
}


}  // namespace detail

std::vector<std::string> find_leftovers(const InstallTarget& target, bool including_own_pid) {
  if (auto at = detail::locate(target))
    return detail::leftovers_at(at->parent.get(), at->real.parent_path(), at->name, target, including_own_pid);
  // Nothing at the target's path: what lies beside it is kept, and said.
  const fs::path path = target.path.lexically_normal();
  struct stat st {};
  // Only a path that is certainly absent goes on. lstat does not follow links, so a dangling link
  // counts as present and ends here, as does any error other than ENOENT.
  if (!path.has_filename() || ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  std::error_code ec;
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return {};
  detail::Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) return {};
  // While the name is still absent, whole_installation_at fails, so this call serves to log the
  // entries found and returns an empty list.
  return detail::leftovers_at(parent_fd.get(), parent, path.filename().string(), target, including_own_pid);
}

void remove_leftovers(const InstallTarget& target, const std::vector<std::string>& names) {
  if (names.empty()) return;
  // The names are relative to the target's parent, which is located afresh here. If the target has
  // vanished since the search, nothing is removed.
  auto at = detail::locate(target);
  if (!at) return;
  detail::remove_named_leftovers(at->parent.get(), at->real.parent_path(), names);
}

void remove_leftovers(const InstallTarget& target, bool including_own_pid) {
  remove_leftovers(target, find_leftovers(target, including_own_pid));
}

}  // namespace framework::updater
