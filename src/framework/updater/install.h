// Installing an update archive: unpacking it beside the installation, then putting the new
// tree (or file) in place of the old one, only where the installation is provably the
// application's own. One concern a file:
//   archive_extract.h  unpacking an archive strictly (which entries are refused)
//   install_marker.h   the install marker and what makes a tree a whole installation
//   install_target.h   the installation to replace, and whether it may be replaced
//   staged_install.h   staging the update beside it, the swap, putting the old one back
//   leftovers.h        the names beside the installation; what interrupted updates left
//   dir_fd.h           directory-descriptor helpers: nothing is written through a link
// The rule of who else may change a directory is platform::others_may_rename
// (platform/ownership.h).
#pragma once

#include "framework/updater/archive_extract.h"
#include "framework/updater/install_marker.h"
#include "framework/updater/install_target.h"
#include "framework/updater/leftovers.h"
#include "framework/updater/staged_install.h"
