"""Dist-info maintenance for the private Python tree.

Run by the desktop application with the tree's own interpreter, isolated and from the
command line (python -I -c <this text> <mode>); it is never written to disk. Only the
standard library is used, and it runs on Python 3.11 and later.

Modes:
  detect      print the highest installed version of korvane-vantor (or nothing)
  dedupe      prune duplicate dist-info directories of korvane-vantor and
              korvane-vantor-frontend
  dedupe-all  prune duplicate dist-info directories of every distribution

Standard output carries the result only (the version, or the number of removed
directories); standard error carries one line per noteworthy event. Exit status: 0 on
success, 1 when a dedupe mode left in-scope damage it could not resolve, 2 for an
unknown mode.

The pruning never deletes on a guess: what it cannot resolve safely stays where it is
and is reported, so a partial clean-up never looks like a clean one.
"""

import importlib.metadata
import os
import re
import shutil
import stat
import sys

DETECT_TARGET = "korvane-vantor"
DEDUPE_TARGETS = ("korvane-vantor", "korvane-vantor-frontend")
DIST_INFO_SUFFIX = ".dist-info"

# Optional white space, an optional "v", the release numbers, then optionally a
# separator, a pre-release tag (longest first), an optional "." and a serial. Whatever
# follows (post-release or local parts) is ignored.
_VERSION_RE = re.compile(
    r"\s*v?([0-9]+(?:\.[0-9]+)*)"
    r"(?:[-_.]?(alpha|beta|preview|rc|pre|dev|a|b|c)\.?([0-9]*))?"
)
_TAG_RANK = {
    "dev": 0,
    "a": 1,
    "alpha": 1,
    "b": 2,
    "beta": 2,
    "c": 3,
    "rc": 3,
    "pre": 3,
    "preview": 3,
}
_NO_TAG_RANK = 9
# Below every ranked key, which all begin with 1.
_UNRANKED = (0,)


def _number(digits):
    """A decimal number of any length as a comparable key (int() refuses very long
    texts on current interpreters)."""
    significant = digits.lstrip("0")
    return (len(significant), significant)


def version_key(text):
    """The rank of a version text; texts without leading digits get _UNRANKED."""
    match = _VERSION_RE.match((text or "").lower())
    if match is None:
        return _UNRANKED
    release = tuple(_number(part) for part in match.group(1).split("."))
    tag = match.group(2)
    rank = _TAG_RANK[tag] if tag else _NO_TAG_RANK
    return (1, release, rank, _number(match.group(3) or "0"))


def normalize(name):
    return (name or "").lower().replace("_", "-")


def report(line):
    sys.stderr.write(line + "\n")


def dist_directory(dist):
    """(usable path or None, text shown in messages)."""
    held = getattr(dist, "_path", None)
    if held is None:
        return None, "?"
    try:
        path = os.fspath(held)
    except TypeError:
        return None, str(held)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not path:
        return None, "?"
    return path, path


def read_name_and_version(dist):
    meta = dist.metadata
    if meta is None:
        return "", None
    return normalize(meta.get("Name")), meta.get("Version")


def infer_name(dirname):
    rest = dirname[: -len(DIST_INFO_SUFFIX)]
    head, dash, tail = rest.rpartition("-")
    if dash and tail and tail[0] in "0123456789":
        rest = head
    return normalize(rest)


def physical_identity(path):
    """What makes two path texts the same directory: device and inode when the
    directory can be looked at, else its real path."""
    try:
        st = os.stat(path)
    except OSError:
        return ("path", os.path.realpath(path))
    return ("inode", st.st_dev, st.st_ino)


# --- removal -------------------------------------------------------------------------


def _chmod_dir_owner_rwx(name, dir_fd):
    """Gives the owner rwx on one directory without following a link."""
    st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    if not stat.S_ISDIR(st.st_mode):
        return False
    mode = stat.S_IMODE(st.st_mode) | stat.S_IRWXU
    if mode != stat.S_IMODE(st.st_mode):
        try:
            os.chmod(name, mode, dir_fd=dir_fd, follow_symlinks=False)
        except NotImplementedError:
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
            try:
                os.fchmod(fd, mode)
            finally:
                os.close(fd)
    return True


def _grant_owner_rwx(name, dir_fd):
    """Gives the owner rwx on a directory and every directory below it, never
    following a link. Failures are left for the second delete to report."""
    try:
        if not _chmod_dir_owner_rwx(name, dir_fd):
            return
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    except OSError:
        return
    try:
        try:
            children = os.listdir(fd)
        except OSError:
            return
        for child in children:
            _grant_owner_rwx(child, fd)
    finally:
        os.close(fd)


def _rmtree(path):
    # Without a callback the first failure is raised, the same on 3.11 (onerror) and
    # 3.12+ (onexc); the permission retry below covers the whole entry at once.
    shutil.rmtree(path)


def remove_directory(path):
    """Deletes a directory recursively; None on success, else the error. A permission
    failure (a read-only directory of ours inside the entry, usually) gives the owner
    rwx on every directory of the entry and deletes once more; a second failure is the
    error, with the first as its cause."""
    try:
        _rmtree(path)
        return None
    except Exception as first:  # noqa: BLE001 - a failed removal, whatever the cause
        if not isinstance(first, PermissionError):
            return first
        try:
            parent = os.path.dirname(path) or "."
            parent_fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                _grant_owner_rwx(os.path.basename(path), parent_fd)
            finally:
                os.close(parent_fd)
        except (OSError, RecursionError):
            pass
        try:
            _rmtree(path)
            return None
        except Exception as second:  # noqa: BLE001
            second.__cause__ = first
            return second


# --- modes ---------------------------------------------------------------------------


def run_detect():
    best = None
    best_key = None
    for dist in importlib.metadata.distributions():
        try:
            name, version = read_name_and_version(dist)
        except Exception as error:  # noqa: BLE001 - any failure of one distribution
            report("detect: skipping unreadable distribution {}: {}".format(dist_directory(dist)[1], error))
            continue
        if name != DETECT_TARGET:
            continue
        if not version or version == "None":
            continue
        key = version_key(version)
        if best is None or key > best_key:
            best, best_key = version, key
    if best is not None:
        sys.stdout.write(best + "\n")
    return 0


class Entry:
    __slots__ = ("version", "path", "has_record", "inferred", "unreadable")

    def __init__(self, version, path, has_record, inferred, unreadable):
        self.version = version
        self.path = path
        self.has_record = has_record
        self.inferred = inferred
        self.unreadable = unreadable


def collect(all_dists, counts):
    groups = {}
    seen = set()
    for dist in importlib.metadata.distributions():
        path, shown = dist_directory(dist)
        if path is None:
            counts["failed"] += 1
            report("dedupe: no usable path for distribution {}".format(shown))
            continue
        if not os.path.basename(path).endswith(DIST_INFO_SUFFIX):
            continue
        # One directory reached through two path entries (a lib64 -> lib link, a path
        # listed twice) is one install, never a duplicate of itself.
        identity = physical_identity(path)
        if identity in seen:
            continue
        seen.add(identity)

        metadata_failed = False
        try:
            name, version = read_name_and_version(dist)
        except Exception as error:  # noqa: BLE001 - any failure of one distribution
            report("dedupe: unreadable metadata in {}: {}".format(path, error))
            metadata_failed = True
            name, version = "", None

        inferred = False
        if not name:
            name = infer_name(os.path.basename(path))
            inferred = True
        if not name:
            report("dedupe: cannot attribute nameless {}".format(path))
            if all_dists:
                counts["failed"] += 1
            continue
        if not all_dists and name not in DEDUPE_TARGETS:
            continue

        try:
            children = os.listdir(path)
        except OSError as error:
            counts["failed"] += 1
            report("dedupe: could not list {}: {}".format(path, error))
            continue
        has_record = "RECORD" in children
        has_metadata = "METADATA" in children

        unreadable = metadata_failed and has_metadata
        if not unreadable and inferred and has_metadata:
            try:
                with open(os.path.join(path, "METADATA"), "rb") as handle:
                    handle.read()
            except OSError as error:
                unreadable = True
                report("dedupe: unreadable metadata in {}: {}".format(path, error))

        groups.setdefault(name, []).append(Entry(version, path, has_record, inferred, unreadable))
    return groups


def remove_counted(entry, kind, counts):
    error = remove_directory(entry.path)
    if error is None:
        counts["removed"] += 1
    else:
        counts["failed"] += 1
        report("dedupe: could not remove {} {}: {}".format(kind, entry.path, error))


def prune(entries, counts):
    candidates = []
    dir_name_only = 0
    for entry in entries:
        if not entry.has_record:
            report("dedupe: removing RECORD-less {}".format(entry.path))
            remove_counted(entry, "RECORD-less", counts)
        elif entry.inferred and entry.unreadable:
            counts["failed"] += 1
            report("dedupe: could not read METADATA in {}".format(entry.path))
        elif entry.inferred:
            dir_name_only += 1
            report("dedupe: keeping dir-name-only {}".format(entry.path))
        else:
            candidates.append(entry)

    # Stable: among equal keys the enumeration order stays, so the last one is kept.
    candidates.sort(key=lambda entry: version_key(entry.version))
    if not candidates or version_key(candidates[-1].version) == _UNRANKED:
        counts["failed"] += dir_name_only + len(candidates)
        if candidates:
            report("dedupe: keeping ambiguous group, no parseable version near {}".format(candidates[-1].path))
        return
    if len(candidates) == 1:
        return
    for entry in candidates[:-1]:
        if version_key(entry.version) == _UNRANKED:
            report("dedupe: keeping unrankable {}".format(entry.path))
        else:
            remove_counted(entry, "stale duplicate", counts)


def run_dedupe(all_dists):
    counts = {"removed": 0, "failed": 0}
    groups = collect(all_dists, counts)
    for entries in groups.values():
        prune(entries, counts)
    sys.stdout.write("{}\n".format(counts["removed"]))
    return 1 if counts["failed"] > 0 else 0


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "detect":
        return run_detect()
    if mode == "dedupe":
        return run_dedupe(False)
    if mode == "dedupe-all":
        return run_dedupe(True)
    report("unknown mode: {!r}".format(mode))
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
