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
// then the caller renames one after the other. Says so at DEBUG, the first time only.
bool exchange_unsupported(int err, const std::filesystem::path& dir);

}  // namespace framework::updater::detail
