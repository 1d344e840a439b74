/*
 * Works out which file or directory an update would replace and refuses it unless its type,
 * contents, owner and parent directory pass. default_install_target derives the target from the
 * running process's paths. check_install_target then has locate resolve the links and open the
 * parent, and check_target_at judges the entry by its name in that open directory. real_path does
 * its own link walk because it must also read paths that do not exist yet; the test for shared
 * directories compares only paths that went through it.
 */
#include "framework/updater/install_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <system_error>
#include <vector>

#include "framework/updater/install_marker.h"
#include "korvane/build_config.h"
#include "platform/ownership.h"
#include "util/text.h"

namespace framework::updater {

namespace fs = std::filesystem;

namespace {

constexpr int MAX_LINKS = 40;

// The names of a path, without the empty ones and ".".
std::deque<std::string> names_of(const std::string& path) {
  std::deque<std::string> names;
  // The bound includes path.size() itself, where substr gives an empty name that is dropped.
  // Without a further slash, end is the path's size, so at passes it and the loop stops:
  // "/usr//lib/" gives "usr" and "lib".
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, end - at);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = end + 1;
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string path;
  for (const auto& n : names) path += "/" + n;
  return path.empty() ? "/" : path;
}

// "/", a top-level directory, /usr/local, the home directory or ~/.local: the directory
// and each of these as the kernel reads them.
bool is_shared_directory(const fs::path& dir, const char* home) {
  // Both sides of each comparison below go through real_path, so a home directory reached by a
  // link still matches. The root counts as an element of the path: "/" has 1, "/opt" has 2 and
  // "/opt/korvane" has 3, so the last goes on to the comparisons.
  const fs::path d = real_path(dir);
  // "/" and "/usr", "/opt", ... (a root and at most one name)
  if (std::distance(d.begin(), d.end()) <= 2) return true;
  if (d == real_path("/usr/local")) return true;
  // A null, empty or relative home is skipped, since real_path would read a relative one from the
  // working directory.
  if (home && *home == '/') {
    if (d == real_path(home) || d == real_path(std::string(home) + "/.local")) return true;
  }
  return false;
}

std::string not_alone(const fs::path& dir) {
  return fmt::format("{} is not a directory of this application alone", util::quoted(dir));
}

}  // namespace

namespace detail {

bool owned_by_us(const struct stat& st) { return ::geteuid() == 0 || st.st_uid == ::geteuid(); }

util::Result<Located> locate(const InstallTarget& target) {
  std::error_code ec;
  // canonical needs every part of the path to exist, so a missing installation fails here and not
  // in the later checks.
  fs::path real = fs::canonical(target.path, ec);
  if (ec)
    return util::fail(util::Error::from_errno(ec.value()).context(fmt::format("cannot find the installation {}", util::quoted(target.path))));
  // Only the root is its own parent; it has no name that could be swapped within a directory.
  if (real.parent_path() == real) return util::fail("refusing to replace the root directory");
  // The open descriptor pins the parent: lookups by name through it stay in this directory even if
  // its path is renamed meanwhile.
  Fd parent(::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot open {}", util::quoted(real.parent_path()))));
  return Located{real, std::move(parent), real.filename().string()};
}

util::Result<struct stat> check_target_at(const InstallTarget& target, const fs::path& real, int parent_fd,
                                          const std::string& name) {
  struct stat st {};
  // The name comes from a resolved path, so a link found here was put there afterwards. It is not
  // followed, and it fails the type test for both kinds.
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot find the installation {}", util::quoted(real))));
  const bool dir = target.kind == InstallTarget::Kind::Directory;
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return util::fail(fmt::format("the installation {} is not a {}", util::quoted(real), dir ? "directory" : "file"));
  if (dir) {
    if (is_shared_directory(real, std::getenv("HOME"))) return util::fail(not_alone(real));
    auto fd = open_dir_at(parent_fd, name);
    if (!fd) return util::fail(std::move(fd.error()).context(fmt::format("cannot open {}", util::quoted(real))));
    if (auto tree = check_tree(fd->get(), target.required_file); !tree)
      return util::fail(fmt::format("{}: {}", not_alone(real), tree.error().chain()));
  }
  if (!owned_by_us(st)) return util::fail(fmt::format("cannot replace {}: it belongs to another user", util::quoted(real)));
  // Swapping an entry changes its parent directory, so the parent's write and search permissions
  // count, not the target's. AT_EACCESS asks for the effective user, the one that owned_by_us
  // compares; the default would be the real user.
  if (::faccessat(parent_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return util::fail(util::Error::last_os_error().context(
        fmt::format("cannot replace {}: {} is not writable", util::quoted(real), util::quoted(real.parent_path()))));
  struct stat parent {};
  if (::fstat(parent_fd, &parent) != 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot read {}", util::quoted(real.parent_path()))));
  if (auto why = platform::others_may_rename(parent))
    return util::fail(fmt::format("cannot replace {}: other users can rename what {} holds ({})", util::quoted(real),
                                  util::quoted(real.parent_path()), *why));
  return st;
}

}  // namespace detail

util::Status check_install_target(const InstallTarget& target) {
  auto at = detail::locate(target);
  if (!at) return util::fail(std::move(at.error()));
  auto st = detail::check_target_at(target, at->real, at->parent.get(), at->name);
  if (!st) return util::fail(std::move(st.error()));
  return {};
}

util::Result<InstallTarget> default_install_target(const ProcessInfo& process, std::string_view resource_dir_rel,
                                                   const char* home) {
  if (process.error) return util::fail(process.error->context("the running executable is unknown"));
  InstallTarget t;
  t.check_args = {"api", "version"};
  if (process.appimage) {
    t.kind = InstallTarget::Kind::File;
    t.path = *process.appimage;
    return t;
  }
  fs::path bin = process.binary_dir.lexically_normal();
  if (bin.empty() || !bin.is_absolute()) return util::fail("the running executable's directory is unknown");
  fs::path resources = (bin / fs::path(resource_dir_rel)).lexically_normal();
  fs::path root;
  auto b = bin.begin();
  auto r = resources.begin();
  // Whole names are compared, not characters. With bin "/opt/korvane/bin" and
  // "../share/korvane-desktop", resources is "/opt/korvane/share/korvane-desktop"; the walk stops
  // at "bin" against "share" and leaves "/opt/korvane".
  for (; b != bin.end() && r != resources.end() && *b == *r; ++b, ++r) root /= *b;
  if (is_shared_directory(root, home)) return util::fail(not_alone(root));
  t.kind = InstallTarget::Kind::Directory;
  t.path = root;
  if (!process.executable.empty()) {
    // For the root "/opt/korvane", "/opt/korvane/bin/app" becomes "bin/app". An executable outside
    // the root gives a path that starts with "..", and required_file then stays empty.
    fs::path rel = process.executable.lexically_normal().lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") t.required_file = rel;
  }
  return t;
}

util::Result<InstallTarget> default_install_target(const ProcessInfo& process) {
  return default_install_target(process, build_config::RESOURCE_DIR_REL, std::getenv("HOME"));
}

fs::path real_path(const fs::path& path) {
  std::string text = path.string();
  if (text.empty() || text.front() != '/') {
    std::error_code ec;
    text = fs::current_path(ec).string() + "/" + text;
  }
  std::deque<std::string> todo = names_of(text);
  std::vector<std::string> done;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // A ".." at the root stays at the root.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(name));
    const std::string here = joined(done);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // missing: taken as written
    std::error_code ec;
    const fs::path target = fs::read_symlink(here, ec);
    if (ec) continue;
    // The 41st link ends the walk, so links that point at each other cannot keep it running. That
    // link's own name stays in done, and the unread names follow it unresolved.
    if (++links > MAX_LINKS) {
      done.insert(done.end(), todo.begin(), todo.end());
      break;
    }
    // The link's own name goes, so that a relative target is read from the directory holding the
    // link; an absolute one starts again from the root.
    done.pop_back();
    if (target.is_absolute()) done.clear();
    const auto inner = names_of(target.string());
    // The target's names go before the rest, so links inside the target are resolved before any
    // ".." that came after the link.
    todo.insert(todo.begin(), inner.begin(), inner.end());
  }
  return joined(done);
}

}  // namespace framework::updater
