// libarchive, opened on first use (see lazylib.h).
#include <archive.h>
#include <archive_entry.h>

#include "lazylib/forward.h"

namespace {
// The number at the end is the library's ABI version. Symbols are found by name and cast, with no
// type check at run time, so the headers compiled against must describe this same ABI.
constexpr const char* SO = "libarchive.so.13";
}

// The only function here that survives a missing library; its null looks like libarchive's own
// failure to allocate. A caller has to test for it before going on, because the forwarders below
// end the process when their symbol cannot be found. The prototypes must repeat archive.h exactly:
// its declarations give these definitions their C linkage, and a differing parameter list or
// return type is a compile error. A newly used libarchive function needs its own line here, as a
// forwarder if it takes an archive or an entry.
LAZYLIB_ENTRY(SO, struct archive*, archive_read_new, (void), (), nullptr)
LAZYLIB_FORWARD(SO, int, archive_read_support_filter_bzip2, (struct archive * a), (a))
LAZYLIB_FORWARD(SO, int, archive_read_support_filter_gzip, (struct archive * a), (a))
LAZYLIB_FORWARD(SO, int, archive_read_support_filter_none, (struct archive * a), (a))
LAZYLIB_FORWARD(SO, int, archive_read_support_filter_xz, (struct archive * a), (a))
LAZYLIB_FORWARD(SO, int, archive_read_support_format_tar, (struct archive * a), (a))
LAZYLIB_FORWARD(SO, int, archive_read_support_format_zip, (struct archive * a), (a))
LAZYLIB_FORWARD(SO, int, archive_read_open_memory, (struct archive * a, const void* buff, size_t size),
                (a, buff, size))
LAZYLIB_FORWARD(SO, int, archive_read_next_header, (struct archive * a, struct archive_entry** entry), (a, entry))
LAZYLIB_FORWARD(SO, int, archive_read_data_block,
                (struct archive * a, const void** buff, size_t* size, la_int64_t* offset), (a, buff, size, offset))
LAZYLIB_FORWARD(SO, int, archive_read_free, (struct archive * a), (a))
LAZYLIB_FORWARD(SO, const char*, archive_error_string, (struct archive * a), (a))
LAZYLIB_FORWARD(SO, __LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
LAZYLIB_FORWARD(SO, const char*, archive_entry_hardlink, (struct archive_entry * e), (e))
LAZYLIB_FORWARD(SO, time_t, archive_entry_mtime, (struct archive_entry * e), (e))
LAZYLIB_FORWARD(SO, long, archive_entry_mtime_nsec, (struct archive_entry * e), (e))
LAZYLIB_FORWARD(SO, int, archive_entry_mtime_is_set, (struct archive_entry * e), (e))
LAZYLIB_FORWARD(SO, const char*, archive_entry_pathname, (struct archive_entry * e), (e))
LAZYLIB_FORWARD(SO, __LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))
LAZYLIB_FORWARD(SO, la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
LAZYLIB_FORWARD(SO, int, archive_entry_size_is_set, (struct archive_entry * e), (e))
LAZYLIB_FORWARD(SO, const char*, archive_entry_symlink, (struct archive_entry * e), (e))
