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

    appdir.py check APPDIR            exit 1 unless APPDIR may be installed into
    appdir.py prepare APPDIR          check, then create APPDIR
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


def marker_text(entries=ENTRIES) -> str:
    lines = [HEADER,
             "# This directory belongs to korvane-desktop alone: its updates replace it as a whole.",
             "# Written by its install and its updates; the entries they put here:"]
    lines += list(entries)
    return "\n".join(lines) + "\n"


def parse_marker(text: str) -> list[str]:
    """The entries a marker names, by the program's rules (framework/updater/install.cpp);
    tests/install/marker_cases.json holds the cases that both must agree on."""
    lines = text.split("\n")
    if lines[0] != HEADER:
        raise Refused(f"its {MARKER} is not valid: the first line is not {HEADER!r}")
    entries = []
    for line in lines[1:]:
        if not line or line.startswith("#"):
            continue
        if (line.startswith("/") or line == MARKER
                or any(ord(c) < 0x20 or ord(c) == 0x7F for c in line)
                or any(p in ("", ".", "..") for p in line.split("/"))):
            raise Refused(f"its {MARKER} is not valid: {line!r} is not an entry inside the directory")
        entries.append(line)
    if not entries:
        raise Refused(f"its {MARKER} is not valid: it names no entry")
    return entries


def read_marker(d: Path) -> str:
    """The marker's text, as the program reads it: a regular file (no link), at most
    MARKER_MAX_BYTES, its bytes as they are (names that are not UTF-8 included)."""
    no_marker = Refused(f"{str(d)!r} is not a directory of this application alone: it holds no {MARKER} marker")
    try:
        fd = os.open(d / MARKER, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        raise no_marker from None
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise no_marker from None
        raise Refused(f"cannot read its {MARKER}: {e.strerror}") from None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise no_marker
        data = f.read(MARKER_MAX_BYTES + 1)
    if len(data) > MARKER_MAX_BYTES:
        raise Refused(f"its {MARKER} is larger than {MARKER_MAX_BYTES} bytes")
    return os.fsdecode(data)


def shared_directory(d: Path) -> bool:
    """"/", a top-level directory, /usr/local, the home directory or ~/.local."""
    if len(d.parts) <= 2 or d == Path("/usr/local"):
        return True
    home = os.environ.get("HOME", "")
    if home.startswith("/"):
        h = Path(os.path.normpath(home))
        if d in (h, h / ".local"):
            return True
    return False


def foreign_entries(root: Path, entries) -> list[str]:
    """Entries below root that neither the marker names nor lie on the way to one."""
    owned = set(entries) | {MARKER}
    on_the_way = {"/".join(e.split("/")[:i]) for e in entries for i in range(1, e.count("/") + 1)}
    found = []

    def walk(rel: str):
        for name in sorted(os.listdir(root / rel if rel else root)):
            r = f"{rel}/{name}" if rel else name
            if r in owned:
                continue
            if r in on_the_way and stat.S_ISDIR(os.lstat(root / r).st_mode):
                walk(r)
            else:
                found.append(r)

    walk("")
    return found


def check(appdir: Path, must_exist: bool = False) -> None:
    """Raises Refused unless appdir is empty, missing or an installation of ours alone."""
    d = Path(os.path.normpath(os.path.abspath(appdir)))
    if shared_directory(d):
        raise Refused(f"{str(d)!r} is not a directory of this application alone")
    if not os.path.lexists(d):
        if must_exist:
            raise Refused(f"{str(d)!r} does not exist")
        return
    if not d.is_dir():
        raise Refused(f"{str(d)!r} is not a directory")
    names = os.listdir(d)
    if not names and not must_exist:
        return
    entries = parse_marker(read_marker(d))
    foreign = foreign_entries(d, entries)
    if foreign:
        raise Refused(f"{str(d)!r} is not a directory of this application alone: "
                      f"{foreign[0]!r} was not put there by its install")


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
    exe = os.path.normpath(os.path.abspath(exec_appdir)) + "/" + EXECUTABLE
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


def link(appdir: Path, system: bool) -> None:
    appdir = Path(os.path.abspath(appdir))
    check(appdir, must_exist=True)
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
        sub.add_parser(name).add_argument("appdir", type=Path)
    f = sub.add_parser("finish")
    f.add_argument("appdir", type=Path)
    f.add_argument("--exec-appdir", type=Path)
    lk = sub.add_parser("link")
    lk.add_argument("appdir", type=Path)
    lk.add_argument("--system", action="store_true")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "check":
            check(args.appdir)
        elif args.cmd == "prepare":
            check(args.appdir)
            args.appdir.mkdir(mode=0o755, parents=True, exist_ok=True)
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
