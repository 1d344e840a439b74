// Unpacking an update archive with libarchive, strictly. Accepted: tar (plain, gzip,
// bzip2, xz) and zip archives holding regular files, directories, symbolic links and hard
// links. Refused, failing the whole unpack:
// - absolute entry names and names with a ".." component;
// - symbolic links that are absolute, that lead out of the destination (followed through
//   every link inside it), that point at nothing, or that loop;
// - hard links to anything but a regular file unpacked earlier from the same archive;
// - devices, FIFOs and sockets; a second entry of the same name (other than a directory);
// - more than `max_entries` entries or `max_bytes` unpacked bytes.
// Nothing is written through a link: every directory on the way is opened without
// following links. Modes keep the read and execute bits; the owner may always read and
// write (and enter directories); set-id, sticky and group/other write bits are dropped.
// Modification times are kept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "util/error.h"

namespace framework::updater {

struct ExtractLimits {
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_entries = 200000;
};

// Unpacks the archive into `dest`, an existing empty directory, by the rules above.
// Errors name the entry: "refusing archive entry \"../x\": ...".
util::Status extract_archive(std::string_view archive, const std::filesystem::path& dest,
                             const ExtractLimits& limits = {});

namespace detail {

// extract_archive into the open directory `root_fd`; `after_first_entry` runs once the
// first entry has been unpacked.
util::Status extract_archive_at(int root_fd, std::string_view archive, const ExtractLimits& limits,
                                const std::function<void()>& after_first_entry = {});

// The mode an unpacked directory gets for the archived one.
mode_t dir_mode(mode_t archived);

}  // namespace detail

}  // namespace framework::updater
