// Loading libcurl, libsodium and libarchive on first use.
//
// Only the application role needs these libraries (health checks, the package index,
// update downloads, signature checks, archive extraction), yet loading them costs the
// command-line client a large part of its start-up. The executable therefore does not
// link them: the functions of theirs that the program calls are defined in this module
// and forward to the library, which is opened with dlopen the first time one of them
// is called. Tests link the real libraries instead and never use this module.
//
// When a library cannot be opened, the functions that begin its use report failure
// the way the library itself would (a null handle, an error code), so callers go down
// their ordinary error paths; the others are never reached without such a handle.
#pragma once

namespace lazylib {

// The library's handle, opened on the first call (thread-safe); null when it cannot be
// opened. `soname` is the run-time name, e.g. "libcurl.so.4".
void* open(const char* soname);

// The function `name` of the library, or null when the library or the function is
// missing.
void* symbol(const char* soname, const char* name);

// A function of an opened library that must exist: ends the process with a message on
// standard error when it does not (only reachable with a broken installation).
void* required(const char* soname, const char* name);

}  // namespace lazylib
