// Directory-descriptor helpers of the install: everything it changes beside the
// installation goes through a descriptor of the directory concerned and names without a
// slash, opened without following links, so a link planted meanwhile cannot send a write
// or a removal elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace framework::updater::detail {

using Fd = util::UniqueFd;

// The directory `name` in the open directory, opened without following a link.
util::Result<Fd> open_dir_at(int dir_fd, const std::string& name);

// The names in a directory, sorted, without "." and "..".
util::Result<std::vector<std::string>> list_dir(int dir_fd);

// Removes `name` in the directory and everything below it, never following a link.
// Nothing at the name passes.
util::Status remove_at(int dir_fd, const std::string& name);
// remove_at; a failure is a WARN naming `shown`.
void remove_quietly_at(int dir_fd, const std::string& name, const std::filesystem::path& shown);

// Exchanges the entries `a` and `b` of the directory atomically (renameat2 with
// RENAME_EXCHANGE): 0, or -1 with errno set.
int exchange_at(int dir_fd, const std::string& a, const std::string& b);
// Whether the error of exchange_at says the filesystem (or the kernel) cannot exchange:
// then the caller renames one after the other (replace_by_renames). Says so at DEBUG,
// the first time only.
bool exchange_unsupported(int err, const std::filesystem::path& dir);

// What replace_by_renames did.
struct Renames {
  enum class Outcome {
    Done,           // `incoming` is at `name`, what was there at `aside`
    NotMovedAside,  // the first rename failed: nothing moved
    Undone,         // the second rename failed, the first was undone: nothing moved
    Split,          // the undo failed too: nothing at `name`, the two entries at `aside`
                    // and `incoming`
  };
  Outcome outcome = Outcome::Done;
  util::Error error;       // the rename that failed (the second one for Undone and Split)
  util::Error undo_error;  // Split: why the undo failed

  bool done() const { return outcome == Outcome::Done; }
};
// Puts the entry `incoming` at `name` in the open directory where an exchange is not to
// be had: what sits at `name` is renamed to `aside` first, then `incoming` to `name`. When
// the second rename fails the first is undone, so that `name` holds one of the two
// entries, unless the undo fails as well.
Renames replace_by_renames(int dir_fd, const std::string& name, const std::string& aside, const std::string& incoming);

}  // namespace framework::updater::detail
