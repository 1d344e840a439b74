// Who besides us may change what the program relies on: one rule of ownership, and the
// two questions the program asks of it.
//
// The rule. Besides this user (the effective uid) and root, an inode can be changed by
//   - its owner, when that is another user (an owner may always change the mode, and for
//     a directory rename and remove what it holds);
//   - everyone, when it is writable by others;
//   - the members of its group, when it is writable by its group and that group is not
//     this user's own (the effective gid): a group-writable entry of one's own group, as
//     under a umask of 002 with a group per user, is ours.
// Root is never counted: it can change everything anyway.
//
// The questions.
//   - Is this entry ours, to trust (`check_ours`: the data directory and what the
//     program runs, reads, listens in and writes into there)? It must belong to this user
//     itself (not to root, nor anyone else: it was not made by us) and nobody else may
//     change it. The sticky bit does not help: it keeps others from renaming or removing
//     entries, not from adding them or from writing.
//   - Can another account rename the entries of this directory (`others_may_rename`: the
//     directory around the installation an update swaps)? Only when it is that account's
//     directory, or, without the sticky bit, when that account may write into it. A
//     directory of root's, like /opt, is fine; so is one that everyone may write with the
//     sticky bit, like /tmp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

// The account the rule is about.
struct Account {
  uid_t uid;
  gid_t gid;
  // This process's effective uid and gid.
  static Account effective();
};

// Who besides `us` and root can change the inode with this status (the rule above).
struct OtherWriters {
  std::optional<uid_t> owner;  // its owner, when that is neither us nor root
  bool everyone = false;       // writable by others
  std::optional<gid_t> group;  // its group, when that may write and is not ours
};
OtherWriters other_writers(const struct stat& st, Account us = Account::effective());

// Why the entry with this status is not ours to trust, or none when it is:
//   "{path} belongs to another user (uid N)"
//   "{path} is writable by other users (mode 0NNN)"
//   "{path} is writable by its group N, which is not this user's group (mode 0NNN)"
// (path quoted).
std::optional<std::string> not_ours(const std::filesystem::path& path, const struct stat& st,
                                    Account us = Account::effective());

// Why another account can rename the entries of the directory with this status, or none
// when no account but us and root can:
//   "it belongs to uid N"
//   "writable by all, without the sticky bit"
//   "writable by group N, without the sticky bit"
std::optional<std::string> others_may_rename(const struct stat& dir, Account us = Account::effective());

// The entries of the data directory the program trusts: what it runs (python/), reads
// (settings.json, backend.json), listens in (control/, instance/) and writes into (logs/).
inline constexpr std::array<std::string_view, 6> TRUSTED_ENTRIES{"control",  "instance",      "python",
                                                                 "logs",     "settings.json", "backend.json"};

// Checks the data directory and each of `entries` in it: each that exists must be ours to
// trust (`not_ours`). A link must be ours and so must what it leads to (a dangling link is
// left to the code that meets it). The data directory must be a directory; one that does
// not exist passes. Another account that can write where the data directory lives (a
// shared XDG_DATA_HOME, say) could otherwise make it first and have the program read its
// settings, run its Python tree and write through its links. The error names the path:
// one of `not_ours`, or
//   "{path} is not a directory"
//   "cannot inspect {path}: {I/O error}"
// (paths quoted).
util::Status check_ours(const std::filesystem::path& data_dir,
                        std::span<const std::string_view> entries = TRUSTED_ENTRIES);

}  // namespace platform
