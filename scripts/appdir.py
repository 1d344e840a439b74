#!/usr/bin/env python3
"""The application directory (APPDIR) of an installed korvane-desktop.

The application lives in one directory of its own:

    APPDIR/bin/korvane-desktop                         the executable
    APPDIR/bin/libkorvane_gtk.so                       the GTK desktop backend module
    APPDIR/share/korvane-desktop/python                the bundled Python tree
    APPDIR/share/applications/io.korvane.desktop.desktop   the launcher entry
    APPDIR/share/icons/hicolor/...                     the themed icons
    APPDIR/.korvane-desktop-install                    the marker

The marker says that the directory belongs to korvane-desktop alone and names the entries
its install and its updates put there; the self-update replaces APPDIR only when the
marker is there and nothing else is. The program reads the same format
(src/framework/updater/install.h).

    appdir.py check APPDIR            exit 1 unless APPDIR may be installed into and the
                                      self-update will accept what the install leaves there
    appdir.py prepare APPDIR          check, then create APPDIR (and its parents, 0755)
    appdir.py finish APPDIR [--exec-appdir DIR]
                                      write the launcher entry and the marker (the entry's
                                      Exec names DIR/bin/korvane-desktop, default APPDIR)
    appdir.py link APPDIR [--system]  link the executable into a PATH directory and the
                                      launcher entry and icons into the XDG data directories
                                      (~/.local/bin, ~/.local/share; --system: /usr/local)
"""
import argparse
import errno
import os
import stat
import sys
from pathlib import Path

MARKER = ".korvane-desktop-install"
HEADER = "korvane-desktop-install 1"
MARKER_MAX_BYTES = 65536
# What the install and the updates put into APPDIR; a directory named here is ours as a whole.
ENTRIES = (
    "bin/korvane-desktop",
    "bin/libkorvane_gtk.so",
    "share/applications/io.korvane.desktop.desktop",
    "share/icons",
    "share/korvane-desktop",
)
EXECUTABLE = "bin/korvane-desktop"
LAUNCHER = "share/applications/io.korvane.desktop.desktop"
ICON_NAME = "io.korvane.desktop"
TEMPLATE = Path(__file__).resolve().parent.parent / "data" / "io.korvane.desktop.desktop.in"


class Refused(Exception):
    pass


def quoted(text) -> str:
    """The quoted form the program gives names in its messages (util::quoted): between
    double quotes, with `"` and `\\` escaped, tab, carriage return and line feed as \\t \\r
    \\n, other characters that cannot be printed as \\u{hex}, and each byte that is not valid
    UTF-8 as \\xNN."""
    out = ['"']
    for ch in text if isinstance(text, str) else os.fsdecode(text):
        c = ord(ch)
        if 0xDC80 <= c <= 0xDCFF:  # a byte that is not UTF-8, as os.fsdecode gives it
            out.append(f"\\x{c - 0xDC00:02X}")
        elif ch in '"\\':
            out.append("\\" + ch)
        elif ch in "\t\r\n":
            out.append({"\t": "\\t", "\r": "\\r", "\n": "\\n"}[ch])
        elif (c < 0x20 or c == 0x7F or 0x80 <= c <= 0x9F or c == 0xAD or 0x200B <= c <= 0x200F
              or 0x2028 <= c <= 0x202E or 0x2060 <= c <= 0x2064 or 0x2066 <= c <= 0x2069 or c == 0xFEFF):
            out.append(f"\\u{{{c:x}}}")
        else:
            out.append(ch)
    return "".join(out) + '"'


def os_error(err: int) -> str:
    """An errno as the program shows it."""
    return f"{os.strerror(err)} (os error {err})"


def not_alone(d: Path) -> str:
    return f"{quoted(str(d))} is not a directory of this application alone"


def marker_text(entries=ENTRIES) -> str:
    lines = [HEADER,
             "# This directory belongs to korvane-desktop alone: its updates replace it as a whole.",
             "# Written by its install and its updates; the entries they put here:"]
    lines += list(entries)
    return "\n".join(lines) + "\n"


def parse_marker(text: str) -> list[str]:
    """The entries a marker names, by the program's rules (framework/updater/install_marker.h);
    tests/install/marker_cases.json holds the cases that both must agree on."""
    lines = text.split("\n")
    if lines[0] != HEADER:
        raise Refused(f"its {MARKER} is not valid: the first line is not {quoted(HEADER)}")
    entries = []
    for line in lines[1:]:
        if not line or line.startswith("#"):
            continue
        if (line.startswith("/") or line == MARKER
                or any(ord(c) < 0x20 or ord(c) == 0x7F for c in line)
                or any(p in ("", ".", "..") for p in line.split("/"))):
            raise Refused(f"its {MARKER} is not valid: {quoted(line)} is not an entry inside the directory")
        entries.append(line)
    if not entries:
        raise Refused(f"its {MARKER} is not valid: it names no entry")
    return entries


def read_marker(d: Path) -> str:
    """The marker's text, as the program reads it: a regular file (no link), at most
    MARKER_MAX_BYTES, its bytes as they are (names that are not UTF-8 included)."""
    no_marker = Refused(f"it holds no {quoted(MARKER)} marker")
    try:
        fd = os.open(d / MARKER, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        raise no_marker from None
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise no_marker from None
        raise Refused(f"cannot read its {MARKER}: {os_error(e.errno)}") from None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise no_marker
        data = f.read(MARKER_MAX_BYTES + 1)
    if len(data) > MARKER_MAX_BYTES:
        raise Refused(f"its {MARKER} is larger than {MARKER_MAX_BYTES} bytes")
    return os.fsdecode(data)


MAX_LINKS = 40  # the kernel's limit of links followed in one path


def names(path: str) -> list[str]:
    return [n for n in path.split("/") if n not in ("", ".")]


def real_path(path) -> Path:
    """The path as the kernel reads it, the one reading of the install and the self-update
    (framework/updater/install_target.h, real_path): from the working directory when it is
    relative; "." and empty names (doubled and trailing slashes) mean nothing; each link is
    followed where it stands, so a ".." after a link goes up from the link's target; a name
    that does not exist is read as the directory the install makes there. Past MAX_LINKS
    links the rest is left as written."""
    text = os.fspath(path)
    if not text.startswith("/"):
        text = os.getcwd() + "/" + text
    todo, done, links = names(text), [], 0
    while todo:
        name = todo.pop(0)
        if name == "..":
            if done:
                done.pop()
            continue
        done.append(name)
        here = "/" + "/".join(done)
        try:
            if not stat.S_ISLNK(os.lstat(here).st_mode):
                continue
            target = os.readlink(here)
        except OSError:
            continue  # missing, or not to be looked into: taken as written
        links += 1
        if links > MAX_LINKS:
            done += todo
            break
        done.pop()
        if target.startswith("/"):
            done = []
        todo[:0] = names(target)
    return Path("/" + "/".join(done))


def absolute(path) -> str:
    """The path from the working directory when it is relative, without what means nothing
    ("." and doubled or trailing slashes) but with its links and ".." as they are, so that it
    still names what it named: for what is written down to be read later (the launcher's
    Exec, the links to APPDIR)."""
    text = os.fspath(path)
    return "/" + "/".join(names(text if text.startswith("/") else os.getcwd() + "/" + text))


def shared_directory(d: Path) -> bool:
    """"/", a top-level directory, /usr/local, the home directory or ~/.local: d and each of
    these as the kernel reads them."""
    if len(d.parts) <= 2 or d == real_path("/usr/local"):
        return True
    home = os.environ.get("HOME", "")
    return home.startswith("/") and d in (real_path(home), real_path(home + "/.local"))


def first_foreign_entry(root: Path, entries):
    """The first entry below root that the marker's entries neither name nor lie on the
    way to, in the program's order; None when there is none."""
    owned = set(entries) | {MARKER}
    on_the_way = {"/".join(e.split("/")[:i]) for e in entries for i in range(1, e.count("/") + 1)}

    def walk(rel: str):
        try:
            names = sorted(os.listdir(root / rel if rel else root), key=os.fsencode)
        except OSError as e:
            raise Refused(os_error(e.errno)) from None
        for name in names:
            r = f"{rel}/{name}" if rel else name
            if r in owned:
                continue
            if r in on_the_way and stat.S_ISDIR(os.lstat(root / r).st_mode):
                found = walk(r)
                if found is not None:
                    return found
            else:
                return r
        return None

    return walk("")


def check_tree(d: Path, entries_after=None) -> None:
    """Raises Refused (with the reason alone) unless the directory's marker is valid and
    nothing in it lies outside the entries it names, or `entries_after` when given (those
    of the marker the install will write)."""
    entries = parse_marker(read_marker(d))
    foreign = first_foreign_entry(d, entries if entries_after is None else entries_after)
    if foreign is not None:
        raise Refused(f"{quoted(foreign)} was not put there by its install")


def others_may_rename(st):
    """Why another account can rename the entries of the directory with this status, or
    None: the program's rule (platform/ownership.h). Besides us and root, its owner can;
    without the sticky bit, so can everyone when it is writable by others, and its group
    when that may write and is not ours."""
    if st.st_uid not in (0, os.geteuid()):
        return f"it belongs to uid {st.st_uid}"
    if st.st_mode & stat.S_ISVTX:
        return None
    if st.st_mode & stat.S_IWOTH:
        return "writable by all, without the sticky bit"
    if st.st_mode & stat.S_IWGRP and st.st_gid != os.getegid():
        return f"writable by group {st.st_gid}, without the sticky bit"
    return None


def check(appdir: "str | Path") -> None:
    """Raises Refused unless the install may go into appdir: empty, missing or an
    installation of ours alone, where the self-update will accept what the install leaves.
    Every reason of the program's check of the installation it updates
    (framework/updater/install_target.h), with its text, in its order; the names are the
    real paths, as the program sees them. tests/install/appdir_cases.json holds the cases
    that both must agree on."""
    d = real_path(appdir)
    if shared_directory(d):
        raise Refused(not_alone(d))
    try:
        st = os.stat(d)
    except FileNotFoundError:
        st = None  # the install makes it, as ours
    except OSError as e:
        raise Refused(f"cannot find the installation {quoted(str(d))}: {os_error(e.errno)}") from None
    if st is not None:
        if not stat.S_ISDIR(st.st_mode):
            raise Refused(f"the installation {quoted(str(d))} is not a directory")
        try:
            names = os.listdir(d)
        except OSError as e:
            raise Refused(f"cannot open {quoted(str(d))}: {os_error(e.errno)}") from None
        if names:
            # Its marker proves it ours; then the install's own marker names what is there.
            try:
                check_tree(d, ENTRIES)
            except Refused as e:
                raise Refused(f"{not_alone(d)}: {e}") from None
        if os.geteuid() != 0 and st.st_uid != os.geteuid():
            raise Refused(f"cannot replace {quoted(str(d))}: it belongs to another user")
    parent = d.parent
    try:
        parent_st = os.stat(parent)
    except FileNotFoundError:
        return  # the install makes it, as ours
    except OSError as e:
        raise Refused(f"cannot open {quoted(str(parent))}: {os_error(e.errno)}") from None
    # The update is unpacked beside the installation and swapped in there.
    if not os.access(parent, os.W_OK | os.X_OK, effective_ids=True):
        err = errno.EROFS if os.statvfs(parent).f_flag & os.ST_RDONLY else errno.EACCES
        raise Refused(f"cannot replace {quoted(str(d))}: {quoted(str(parent))} is not writable: {os_error(err)}")
    why = others_may_rename(parent_st)
    if why:
        raise Refused(f"cannot replace {quoted(str(d))}: other users can rename what {quoted(str(parent))} holds ({why})")


def check_installed(appdir: "str | Path") -> None:
    """Raises Refused unless appdir is an installation of ours alone, by its own marker."""
    d = real_path(appdir)
    if shared_directory(d):
        raise Refused(not_alone(d))
    if not os.path.lexists(d):
        raise Refused(f"{quoted(str(d))} does not exist")
    if not d.is_dir():
        raise Refused(f"the installation {quoted(str(d))} is not a directory")
    try:
        check_tree(d)
    except Refused as e:
        raise Refused(f"{not_alone(d)}: {e}") from None


def make_dirs(d: Path) -> None:
    """Makes d and its missing parents writable by this user alone, whatever the umask: the
    self-update refuses an APPDIR whose parent others may rename entries in."""
    missing = []
    while not os.path.lexists(d):
        missing.append(d)
        d = d.parent
    for p in reversed(missing):
        os.mkdir(p, 0o755)


def quote_exec_arg(arg: str) -> str:
    """One argument of a desktop entry's Exec key, as a value of the entry (the same rules
    as the program's launch-at-login entry)."""
    if not arg or any(ord(c) < 0x20 or ord(c) == 0x7F for c in arg):
        raise Refused(f"{arg!r} cannot be written into a launcher entry")
    plain = all(c.isascii() and (c.isalnum() or c in "-_./=,+:@") for c in arg)
    if plain:
        return arg
    quoted = '"' + "".join("\\" + c if c in '"`$\\' else c for c in arg) + '"'
    return quoted.replace("\\", "\\\\").replace("%", "%%")


def write_atomic(path: Path, text: str, mode: int = 0o644) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.parent / f".{path.name}.{os.getpid()}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        if os.path.lexists(tmp):
            os.unlink(tmp)
        raise


def finish(appdir: Path, exec_appdir: Path) -> None:
    exe = absolute(exec_appdir) + "/" + EXECUTABLE
    entry = TEMPLATE.read_text(encoding="utf-8").replace("@EXEC@", quote_exec_arg(exe))
    write_atomic(appdir / LAUNCHER, entry)
    write_atomic(appdir / MARKER, marker_text())


def place_link(link: Path, target: Path, rel: str) -> None:
    """A symbolic link at `link` to `target` (APPDIR/rel). An existing link to the same
    entry of some installation of this application, or a dangling one, is replaced;
    anything else is left alone."""
    if os.path.lexists(link):
        if not link.is_symlink():
            raise Refused(f"{str(link)!r} exists and is not a link to this application")
        current = os.readlink(link)
        if os.path.exists(link) and not current.endswith("/" + rel):
            raise Refused(f"{str(link)!r} links to {current!r}, not to this application")
        link.unlink()
    link.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(target, link)
    print(f"linked {link} -> {target}")


def link(appdir: "str | Path", system: bool) -> None:
    check_installed(appdir)
    appdir = Path(absolute(appdir))
    if system:
        bindir, datadir = Path("/usr/local/bin"), Path("/usr/local/share")
    else:
        home = Path(os.environ["HOME"])
        bindir = home / ".local" / "bin"
        xdg = os.environ.get("XDG_DATA_HOME", "")
        datadir = Path(xdg) if xdg.startswith("/") else home / ".local" / "share"
    place_link(bindir / "korvane-desktop", appdir / EXECUTABLE, EXECUTABLE)
    place_link(datadir / "applications" / Path(LAUNCHER).name, appdir / LAUNCHER, LAUNCHER)
    icons = appdir / "share" / "icons" / "hicolor"
    for icon in sorted(icons.glob(f"*/apps/{ICON_NAME}*")):
        rel = icon.relative_to(icons)
        place_link(datadir / "icons" / "hicolor" / rel, icon, f"share/icons/hicolor/{rel}")
    theme = datadir / "icons" / "hicolor"
    if theme.is_dir():
        os.utime(theme)  # icon caches notice the new files


def main(argv) -> int:
    ap = argparse.ArgumentParser(prog="appdir.py", description="korvane-desktop's application directory")
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("check", "prepare"):
        sub.add_parser(name).add_argument("appdir")  # as written: see real_path
    f = sub.add_parser("finish")
    f.add_argument("appdir", type=Path)
    f.add_argument("--exec-appdir", type=Path)
    lk = sub.add_parser("link")
    lk.add_argument("appdir")
    lk.add_argument("--system", action="store_true")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "check":
            check(args.appdir)
        elif args.cmd == "prepare":
            check(args.appdir)
            make_dirs(real_path(args.appdir))
        elif args.cmd == "finish":
            finish(args.appdir, args.exec_appdir or args.appdir)
        elif args.cmd == "link":
            link(args.appdir, args.system)
    except Refused as e:
        print(f"korvane-desktop: refusing to install into {args.appdir}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
