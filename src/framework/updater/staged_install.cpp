/*
 * Unpacks an update archive into a staging directory, checks it by inspection and by a trial run,
 * swaps it in for the installation and undoes the swap when a later check fails. stage_archive
 * fills a State with descriptors, names and device/inode pairs, and commit_staged compares the
 * names with those pairs before and after the swap, because a name can come to mean another entry
 * between two system calls. While `staged` is set, State's destructor removes the staging tree, so
 * early returns need no clean-up of their own. A previous installation that is to be kept goes
 * into one process-wide slot guarded by a mutex, which restore_previous_installation empties.
 * Staging has to succeed first, and a StagedInstall that has been swapped in cannot be committed
 * again.
 */
#include "framework/updater/staged_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "framework/updater/dir_fd.h"
#include "framework/updater/install_marker.h"
#include "framework/updater/leftovers.h"
#include "logging/log.h"
#include "platform/process/bounded.h"
#include "platform/process/process.h"
#include "util/text.h"

namespace framework::updater {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::updater";

namespace fs = std::filesystem;

using namespace detail;

// The single regular file unpacked into the staging directory.
util::Result<std::string> single_file(int dir_fd) {
  // Lists through the open descriptor, so the names belong to the directory that was unpacked even
  // if its path now leads elsewhere.
  auto names = list_dir(dir_fd);
  if (!names) return util::fail(std::move(names.error()));
  // An empty archive and one with two files both fail here: with 0 or 2 entries there is no single
  // candidate, and front() below needs at least one.
  if (names->size() != 1)
    return util::fail(fmt::format("the update archive must hold exactly one file, not {} entries", names->size()));
  const std::string& name = names->front();
  struct stat st {};
  // Without following links, a symbolic link reports its own type and fails S_ISREG, so the one
  // entry cannot stand for a file outside the staging directory.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return util::fail(fmt::format("the update archive must hold exactly one file; {} is not one", util::quoted(name)));
  return name;
}

// Runs the new executable with the target's check arguments.
util::Status run_check(const fs::path& program, const InstallTarget& target) {
  // A target without check arguments has no trial run, and that counts as success for the staged
  // and the installed program alike.
  if (target.check_args.empty()) return {};
  namespace proc = platform::process;
  proc::Command command(program);
  command.args(target.check_args);
  // A fixed working directory makes the result independent of where the updating process happens
  // to run.
  command.current_dir("/");
  command.set_stdin(proc::Stdio::null());
  command.set_stdout(proc::Stdio::piped());
  command.set_stderr(proc::Stdio::piped());
  auto shown = [&] { return fmt::format("{} {}", util::quoted(program), fmt::join(target.check_args, " ")); };
  // Three results are told apart: an error from run_bounded itself, a run that outlasted
  // check_timeout, and a completed run whose exit status still has to be looked at.
  auto outcome = proc::bounded::run_bounded(std::move(command), target.check_timeout);
  if (!outcome) return util::fail(fmt::format("the new version does not run: {}: {}", shown(), outcome.error().message()));
  if (const auto* timed_out = std::get_if<proc::bounded::TimedOut>(&*outcome))
    return util::fail(fmt::format("the new version does not run: {}: {}", shown(),
                                  proc::timed_out_text(target.check_timeout, timed_out->stderr_bytes)));
  const auto& done = std::get<proc::bounded::Completed>(*outcome);
  if (!done.status.success()) {
    std::string why = done.status.to_string();
    // The end of the program's own error output is added only when there is some, so the message
    // does not finish in a bare colon.
    if (std::string tail = proc::tail_for_log(done.stderr_bytes); !tail.empty()) why += ": " + tail;
    return util::fail(fmt::format("the new version does not run: {}: {}", shown(), why));
  }
  return {};
}

// --- the previous installation, kept for the relaunch ---------------------------------

struct Previous {
  // Enough to undo a swap later without the StagedInstall: `kept` is the old installation's
  // present name and `name` the one it goes back to, both entries of `parent`. The directory is
  // held as a path, not a descriptor, and is opened again when needed.
  fs::path parent;
  std::string name;
  std::string kept;
  InstallTarget::Kind kind;
};

// Guards g_previous. It is not recursive, so code that already holds it must not call
// is_kept_previous, keep_previous or restore_previous_installation.
std::mutex g_previous_mu;
std::optional<Previous> g_previous;

// The undo of a two-rename sequence failed: the installation's name is empty. Nothing is
// removed; where each tree is gets said.
void report_split(const fs::path& parent, const std::string& name, const std::string& previous,
                  const std::string& update, const Renames& renames) {
  LOG_ERROR("Nothing is installed at {} now: the previous installation is at {} and the new one at {}; both are "
            "kept ({}; moving it back: {})",
            util::quoted(parent / name), util::quoted(parent / previous), util::quoted(parent / update), renames.error,
            renames.undo_error);
}

// Puts the previous installation, at `previous` in the open directory, back at `name`:
// an exchange, or where the filesystem cannot exchange, two renames (the tree at `name`
// moving aside first, and back when the second fails); a file is renamed over. Gives the
// name that the tree displaced from `name` now has (empty for a file), or nothing when
// the previous installation is not back; what failed is logged, with where each tree is.
std::optional<std::string> put_previous_back(int pfd, const fs::path& parent, const std::string& name,
                                             const std::string& previous, InstallTarget::Kind kind) {
  auto not_back = [&](const util::Error& e) {
    LOG_ERROR("Could not put the previous installation back from {}: {}; {} stays as it is",
              util::quoted(parent / previous), e, util::quoted(parent / name));
  };
  if (kind == InstallTarget::Kind::File) {
    // The rename replaces the new file in one step, so nothing is left under another name to clean
    // up; the empty string says so, while nullopt means failure.
    if (::renameat(pfd, previous.c_str(), pfd, name.c_str()) == 0) return std::string();
    not_back(util::Error::last_os_error());
    return std::nullopt;
  }
  // After an exchange the two trees have traded names, so the displaced one is now found at
  // `previous`.
  if (exchange_at(pfd, previous, name) == 0) return previous;
  // Saved at once, since later calls may overwrite errno and both the test and the message need
  // the exchange's own error.
  const int err = errno;
  if (!exchange_unsupported(err, parent)) {
    not_back(util::Error::from_errno(err));
    return std::nullopt;
  }
  // Two renames need a third name: the current tree goes from `name` to `aside`, then the old one
  // from `previous` to `name`. The displaced tree therefore ends at `aside`, not at `previous` as
  // after an exchange.
  const std::string aside = next_name(name, "update");
  auto moved = replace_by_renames(pfd, name, aside, previous);
  if (moved.done()) return aside;
  // Split means the second rename and its undo both failed, so `name` is empty and the usual
  // message, that what is there stays as it is, would be untrue.
  if (moved.outcome == Renames::Outcome::Split) {
    report_split(parent, name, previous, aside, moved);
  } else {
    not_back(moved.error);
  }
  return std::nullopt;
}

// The slot holds one installation. When a second update is kept in the same process, the one kept
// before is removed from disk first; if its parent cannot be opened, its tree stays but is no
// longer remembered.
void keep_previous(Previous previous) {
  std::lock_guard lock(g_previous_mu);
  if (g_previous) {
    Fd parent(::open(g_previous->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() >= 0) remove_quietly_at(parent.get(), g_previous->kept, g_previous->parent / g_previous->kept);
  }
  g_previous = std::move(previous);
}

}  // namespace

namespace detail {

// Compares the parent path as written, so the caller has to pass it in the same form as
// commit_staged stored it, the parent of the resolved installation path.
bool is_kept_previous(const fs::path& parent, const std::string& name) {
  std::lock_guard lock(g_previous_mu);
  return g_previous && g_previous->parent == parent && g_previous->kept == name;
}

}  // namespace detail

// --- StagedInstall ---------------------------------------------------------------------

struct StagedInstall::State {
  InstallTarget target;
  fs::path real;
  Fd parent;
  std::string name;       // the installation's name in the parent
  // Device and inode together identify the entry itself: another installation put at the same name
  // has a different pair, though the path is equal.
  dev_t dev = 0;          // the installation that was checked
  ino_t ino = 0;
  mode_t mode = 0;
  std::string staging;    // the staging directory's name in the parent
  Fd staging_fd;          // the staging directory that was unpacked and checked
  dev_t staged_dev = 0;   // ... and its identity: another directory put at its name
  ino_t staged_ino = 0;   //     meanwhile is never swapped in, nor removed
  std::string file;       // File targets: the unpacked file's name in the staging directory
  dev_t file_dev = 0;     // ... and its identity
  ino_t file_ino = 0;
  // Cleared once the staging name is no longer this object's to clean up; commit_staged also reads
  // it to refuse a second use.
  bool staged = true;     // the staging directory still exists

  // Whether `name` in the parent is the staging directory that was unpacked and checked.
  bool is_staged_tree(const std::string& name) const {
    // The entry is examined without following links, so a link to the staged directory does not
    // pass for the directory itself.
    struct stat st {};
    return ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == staged_dev && st.st_ino == staged_ino;
  }
  // Removes the tree at `name` when it is the staged one; whatever else lies there now
  // is not ours to remove.
  void remove_staged_tree(const std::string& name) const {
    struct stat st {};
    if (is_staged_tree(name)) {
      remove_quietly_at(parent.get(), name, real.parent_path() / name);
    } else if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      LOG_WARN("Left {} alone: it is not the directory the update was unpacked into",
               util::quoted(real.parent_path() / name));
    }
  }

  // The body runs before the members are destroyed, so `parent` is still open here. Errors
  // returned by stage_archive after unpacking rely on this for their clean-up.
  ~State() {
    if (staged && parent.get() >= 0) remove_staged_tree(staging);
  }
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// State to delete it, and the header only declares that type.
StagedInstall::StagedInstall(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedInstall::StagedInstall(StagedInstall&&) noexcept = default;
StagedInstall& StagedInstall::operator=(StagedInstall&&) noexcept = default;
StagedInstall::~StagedInstall() = default;
// Like staging(), this reads through state_, so neither may be called on an object that has been
// moved from.
const fs::path& StagedInstall::installation() const { return state_->real; }
fs::path StagedInstall::staging() const { return state_->real.parent_path() / state_->staging; }

// The order matters: the target is checked before anything beside it is removed or created, and
// the identity of the staging directory is recorded before unpacking, since the clean-up compares
// against it.
util::Result<StagedInstall> stage_archive(std::string_view archive_bytes, const InstallTarget& target,
                                          const ExtractLimits& limits, const InstallHooks& hooks) {
  auto at = locate(target);
  if (!at) return util::fail(std::move(at.error()));
  auto checked = check_target_at(target, at->real, at->parent.get(), at->name);
  if (!checked) return util::fail(std::move(checked.error()));
  remove_named_leftovers(at->parent.get(), at->real.parent_path(),
                         leftovers_at(at->parent.get(), at->real.parent_path(), at->name, target, false));

  auto state = std::make_unique<StagedInstall::State>();
  state->target = target;
  state->real = at->real;
  state->parent = std::move(at->parent);
  state->name = at->name;
  // The identity comes from the same stat result that passed the check, so commit_staged compares
  // with exactly the entry that was checked.
  state->dev = checked->st_dev;
  state->ino = checked->st_ino;
  state->mode = checked->st_mode;
  state->staging = next_name(state->name, "update");
  const fs::path staging_path = state->real.parent_path() / state->staging;
  // mkdirat fails when the name already exists, so an existing directory is never unpacked into.
  // Mode 0700 keeps other users out while the tree is incomplete.
  if (::mkdirat(state->parent.get(), state->staging.c_str(), 0700) != 0) {
    // Nothing was created, so the destructor must not look for a staging tree at this name.
    state->staged = false;
    return util::fail(util::Error::last_os_error().context(
        fmt::format("cannot create the staging directory {}", util::quoted(staging_path))));
  }
  LOG_DEBUG("Unpacking the update into {}", util::quoted(staging_path));
  auto staging_fd = open_dir_at(state->parent.get(), state->staging);
  if (!staging_fd) {
    state->staged = false;
    return util::fail(std::move(staging_fd.error()));
  }
  struct stat staged_st {};
  if (::fstat(staging_fd->get(), &staged_st) != 0) {
    state->staged = false;
    return util::fail(util::Error::last_os_error());
  }
  state->staged_dev = staged_st.st_dev;
  state->staged_ino = staged_st.st_ino;
  // From here on a plain return is enough on failure: the recorded identity lets ~State recognise
  // the directory and remove it.
  if (auto st = extract_archive_at(staging_fd->get(), archive_bytes, limits, hooks.during_unpack); !st)
    return util::fail(std::move(st.error()));

  fs::path program;
  if (target.kind == InstallTarget::Kind::Directory) {
    if (!target.required_file.empty()) {
      struct stat rst {};
      // A symbolic link at this name is refused too, as its own type is not a regular file.
      if (::fstatat(staging_fd->get(), target.required_file.c_str(), &rst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(rst.st_mode))
        return util::fail(fmt::format("the update archive holds no file {}", util::quoted(target.required_file)));
      // Only the owner's execute bit counts: mode 0644 has none and is refused, 0755 has it and
      // passes.
      if (!(rst.st_mode & S_IXUSR))
        return util::fail(fmt::format("the update archive's {} is not executable", util::quoted(target.required_file)));
      program = staging_path / target.required_file;
    }
    if (auto tree = check_tree(staging_fd->get(), target.required_file); !tree)
      return util::fail(fmt::format("the update archive is not a whole installation: {}", tree.error().message()));
    // Replaces the private 0700 with a mode derived from the current installation's, because this
    // very directory becomes the installation after the swap.
    if (::fchmod(staging_fd->get(), dir_mode(state->mode)) != 0) return util::fail(util::Error::last_os_error());
  } else {
    auto file = single_file(staging_fd->get());
    if (!file) return util::fail(std::move(file.error()));
    // A single file takes 0755 whatever mode the archive gave it, so it can be executed in the
    // trial run below.
    if (::fchmodat(staging_fd->get(), file->c_str(), 0755, 0) != 0) return util::fail(util::Error::last_os_error());
    struct stat file_st {};
    if (::fstatat(staging_fd->get(), file->c_str(), &file_st, AT_SYMLINK_NOFOLLOW) != 0)
      return util::fail(util::Error::last_os_error());
    state->file = *file;
    // Recorded after unpacking so that commit_staged can tell, once the rename is done, whether
    // the file at the installation's name is this one.
    state->file_dev = file_st.st_dev;
    state->file_ino = file_st.st_ino;
    program = staging_path / *file;
  }
  (void)::syncfs(staging_fd->get());
  // The program is empty only for a directory target without required_file; such an update is
  // staged without a trial run.
  if (!program.empty())
    if (auto ran = run_check(program, target); !ran) return util::fail(std::move(ran.error()));
  // The descriptor stays open in the state, and a file target is later renamed out of it rather
  // than out of whatever then has the staging name.
  state->staging_fd = std::move(*staging_fd);
  return StagedInstall(std::move(state));
}

// Works in the order check, swap, check again, run, and only then drops or keeps the old
// installation, so that until the last step there is something to put back. Errors before the swap
// leave the installation as it was.
util::Status commit_staged(StagedInstall& staged, bool keep, const InstallHooks& hooks) {
  StagedInstall::State& s = *staged.state_;
  if (!s.staged) return util::fail("the staged update was already used");
  const int pfd = s.parent.get();
  const fs::path parent = s.real.parent_path();
  auto same_as_checked = [&](const std::string& name) {
    struct stat st {};
    return ::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s.dev && st.st_ino == s.ino;
  };
  auto installation_changed = [&] {
    return util::fail(fmt::format("the installation {} changed while the update was prepared", util::quoted(s.real)));
  };
  auto staging_replaced = [&] {
    return util::fail(fmt::format("the staging directory {} was replaced before the update was put in place",
                                  util::quoted(parent / s.staging)));
  };
  // These two tests come before the hook and the swap; since either name can still change after
  // them, both identities are tested again once the swap is done.
  if (!same_as_checked(s.name)) return installation_changed();
  if (!s.is_staged_tree(s.staging)) return staging_replaced();
  if (hooks.before_swap) hooks.before_swap();

  const fs::path installed_program =
      s.target.kind == InstallTarget::Kind::Directory ? (s.target.required_file.empty() ? fs::path() : s.real / s.target.required_file)
                                                      : s.real;
  // Chosen before the swap for both kinds of target: it is the hard link's name for a file, and
  // the aside or final name of the old tree for a directory.
  const std::string kept = next_name(s.name, "old");

  if (s.target.kind == InstallTarget::Kind::File) {
    // A second hard link keeps the old file reachable while the rename below replaces the
    // installation's name in one step, so that name is never empty.
    if (::linkat(pfd, s.name.c_str(), pfd, kept.c_str(), 0) != 0)
      return util::fail(util::Error::last_os_error().context(fmt::format("cannot keep the previous {}", util::quoted(s.real))));
    // Tests the link rather than the original name: it shows which file was really linked, even if
    // the name changed just before linkat.
    if (!same_as_checked(kept)) {
      (void)::unlinkat(pfd, kept.c_str(), 0);
      return installation_changed();
    }
    // Through the descriptor kept from the unpack: the file that was checked, wherever
    // its directory is now.
    auto is_staged_file = [&] {
      struct stat st {};
      return ::fstatat(pfd, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s.file_dev &&
             st.st_ino == s.file_ino;
    };
    if (::renameat(s.staging_fd.get(), s.file.c_str(), pfd, s.name.c_str()) != 0) {
      util::Error e = util::Error::last_os_error();
      (void)::unlinkat(pfd, kept.c_str(), 0);
      return util::fail(std::move(e).context(fmt::format("cannot put the new file in place of {}", util::quoted(s.real))));
    }
    if (hooks.after_swap) hooks.after_swap();
    // The result can be ignored because put_previous_back logs its own failure, and the caller
    // returns the error that led here.
    auto put_back = [&] { (void)put_previous_back(pfd, parent, s.name, kept, s.target.kind); };
    if (!is_staged_file()) {
      put_back();
      return installation_changed();
    }
    if (auto ran = run_check(installed_program, s.target); !ran) {
      put_back();
      return util::fail(std::move(ran.error()));
    }
    // Cleared before the explicit removal so that the destructor does not try it a second time.
    // The directory has already given up its only file.
    s.staged = false;
    s.remove_staged_tree(s.staging);
    if (keep) {
      keep_previous(Previous{parent, s.name, kept, s.target.kind});
    } else {
      remove_quietly_at(pfd, kept, parent / kept);
    }
    LOG_DEBUG("Replaced {} with the update", util::quoted(s.real));
    return {};
  }

  // A directory: after the exchange `previous` names the old tree.
  std::string previous;
  // The exchange leaves no moment without an installation. The old tree then has the staging name,
  // which is why `previous` takes that name and not `kept`.
  if (exchange_at(pfd, s.staging, s.name) == 0) {
    previous = s.staging;
  } else if (exchange_unsupported(errno, parent)) {
    auto moved = replace_by_renames(pfd, s.name, kept, s.staging);
    // Nothing has moved in this case, and `staged` is still set, so the staging tree goes when the
    // StagedInstall is destroyed.
    if (moved.outcome == Renames::Outcome::NotMovedAside)
      return util::fail(std::move(moved.error).context(fmt::format("cannot move {} aside", util::quoted(s.real))));
    if (moved.outcome == Renames::Outcome::Split) {
      // Neither tree goes: the staged one stays where it is.
      s.staged = false;
      report_split(parent, s.name, kept, s.staging, moved);
    }
    if (!moved.done())
      return util::fail(std::move(moved.error).context(
          fmt::format("cannot put the new installation in place of {}", util::quoted(s.real))));
    // On this path the old tree already has its final name, so the rename under `keep` below is
    // skipped.
    previous = kept;
  } else {
    return util::fail(util::Error::last_os_error().context(
        fmt::format("cannot put the new installation in place of {}", util::quoted(s.real))));
  }
  // From here the staging name no longer holds the new tree.
  s.staged = false;
  if (hooks.after_swap) hooks.after_swap();

  // Puts the old tree back; the new one goes (what came in its place stays).
  auto put_back = [&]() {
    // The displaced tree's name depends on how the swap was undone, so it is taken from the
    // result. remove_staged_tree then deletes it only if it has the staged identity; a foreign
    // directory that was swapped in by mistake survives.
    if (auto displaced = put_previous_back(pfd, parent, s.name, previous, s.target.kind))
      s.remove_staged_tree(*displaced);
  };
  // The check before the exchange leaves a moment in which either name could change:
  // what now sits at the installation's name must be the staged tree, and what was
  // swapped out the installation that was checked.
  if (!s.is_staged_tree(s.name)) {
    put_back();
    return staging_replaced();
  }
  // Had another installation been put at the name just before the exchange, it would now sit at
  // `previous` with a different inode; it is moved back instead of being removed as the old
  // version.
  if (!same_as_checked(previous)) {
    put_back();
    return installation_changed();
  }
  if (!installed_program.empty())
    if (auto ran = run_check(installed_program, s.target); !ran) {
      // The staged copy passed its run, but the program may behave differently at its final path,
      // so a failure here still brings the old tree back.
      put_back();
      return util::fail(std::move(ran.error()));
    }
  if (keep) {
    // After an exchange the old tree has the staging name and needs its "old" one. If that rename
    // fails, the old tree is removed and the commit still succeeds, only without a previous
    // version to return to.
    if (previous != kept && ::renameat(pfd, previous.c_str(), pfd, kept.c_str()) != 0) {
      LOG_WARN("Could not keep the previous installation: {}", util::Error::last_os_error());
      remove_quietly_at(pfd, previous, parent / previous);
    } else {
      keep_previous(Previous{parent, s.name, kept, s.target.kind});
    }
  } else {
    remove_quietly_at(pfd, previous, parent / previous);
  }
  LOG_DEBUG("Replaced {} with the update", util::quoted(s.real));
  return {};
}

// When the commit fails, the local StagedInstall goes out of scope on return and removes a staging
// tree that is still there.
util::Status install_archive(std::string_view archive_bytes, const InstallTarget& target, const ExtractLimits& limits,
                             const InstallHooks& hooks) {
  auto staged = stage_archive(archive_bytes, target, limits, hooks);
  if (!staged) return util::fail(std::move(staged.error()));
  return commit_staged(*staged, false, hooks);
}

bool restore_previous_installation() {
  // Held to the end, so no other thread can keep or query a previous installation while this one
  // is being moved.
  std::lock_guard lock(g_previous_mu);
  if (!g_previous) return false;
  Previous p = std::move(*g_previous);
  // The slot is emptied before the attempt, so there is one try: after a failure a second call
  // returns false at once.
  g_previous.reset();
  Fd parent(::open(p.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    LOG_ERROR("Could not put the previous installation back from {}: {}", util::quoted(p.parent / p.kept),
              util::Error::last_os_error());
    return false;
  }
  const int pfd = parent.get();
  auto displaced = put_previous_back(pfd, p.parent, p.name, p.kept, p.kind);
  // The reason and the place of each tree have already been logged by put_previous_back.
  if (!displaced) return false;
  // For a directory this is the new version that has just been displaced; for a file the name is
  // empty, as the rename already replaced it.
  if (!displaced->empty()) remove_quietly_at(pfd, *displaced, p.parent / *displaced);
  LOG_WARN("Put the previous installation back in {}", util::quoted(p.parent / p.name));
  return true;
}

}  // namespace framework::updater
