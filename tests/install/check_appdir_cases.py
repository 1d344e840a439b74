"""Runs the shared application-directory cases (appdir_cases.json beside this file; its
format is described in appdir_cases_test.cpp) through scripts/appdir.py check and through
scripts/install. The program's own test runs the same cases through the self-update's
check, so the install cannot accept a directory that the self-update refuses.

    check_appdir_cases.py SCRIPTS_DIR WORK_DIR

For a refused directory, scripts/install must end non-zero naming the reason, before it
builds or copies anything: it runs from a copy of the scripts whose install-deps (the
first step after the check) only says that it ran, so nothing is ever built here.

Prints one line per case that goes wrong and exits 1 when there is one.
"""
import json
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

ACCOUNTS = {"root": 0, "nobody": 65534}
NOBODY = 65534
BUILD_STARTED = "install-deps ran: the build would start"


def make_entry(base: Path, e: dict) -> None:
    if "link" in e:
        path = base / e["link"]
        path.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(e["to"], path)
        return
    if "dir" in e:
        path = base / e["dir"]
        path.mkdir(parents=True, exist_ok=True)
        mode = 0o755
    else:
        path = base / e["file"]
        path.parent.mkdir(parents=True, exist_ok=True)
        text = e.get("text", "").encode("utf-8")
        text += b"x" * max(0, e.get("pad_to", 0) - len(text))
        path.write_bytes(text)
        mode = 0o644
    if "owner" in e:
        user, group = e["owner"].split(":")
        os.lchown(path, ACCOUNTS[user], ACCOUNTS[group])
    os.chmod(path, int(e["mode"], 8) if "mode" in e else mode)


def snapshot(base: Path) -> dict:
    """Every entry below base: its type, mode, owner and content."""
    out = {}
    for root, dirs, files in os.walk(base):
        for name in dirs + files:
            p = Path(root) / name
            st = os.lstat(p)
            content = os.readlink(p) if stat.S_ISLNK(st.st_mode) else (
                p.read_bytes() if stat.S_ISREG(st.st_mode) else None)
            out[str(p.relative_to(base))] = (st.st_mode, st.st_uid, st.st_gid, content)
    return out


def install_tree(scripts: Path, work: Path) -> Path:
    """A copy of the scripts scripts/install uses, with an install-deps that only says it ran."""
    tree = work / "tree"
    (tree / "scripts").mkdir(parents=True)
    for name in ("install", "appdir.py"):
        shutil.copy2(scripts / name, tree / "scripts" / name)
    deps = tree / "scripts" / "install-deps"
    deps.write_text(f"#!/bin/sh\necho '{BUILD_STARTED}' >&2\nexit 1\n")
    deps.chmod(0o755)
    return tree


def steps_through_a_link(scripts: Path, work: Path) -> list:
    """prepare, finish and link, given an APPDIR that goes through a link and back up with
    "..", act where the kernel puts the install: the directory the check read."""
    base = work / "through-link"
    (base / "apps" / "real" / "sub").mkdir(parents=True)
    os.symlink("real/sub", base / "apps" / "l")
    given, real = f"{base}/apps/l/../korvane-desktop", base / "apps" / "real" / "korvane-desktop"
    env = {"PATH": "/usr/bin:/bin", "HOME": str(base / "home"), "LANG": "C.UTF-8"}
    failures = []
    for step in (["prepare", given], ["finish", given], ["link", given]):
        r = subprocess.run(["/usr/bin/python3", "-I", str(scripts / "appdir.py")] + step, env=env,
                           capture_output=True, text=True)
        if r.returncode != 0:
            return [f"{step[0]} through a link: exit {r.returncode} {r.stderr!r}"]
    if not real.is_dir() or os.path.lexists(base / "apps" / "korvane-desktop"):
        failures.append(f"prepare through a link made {sorted(os.listdir(base / 'apps'))} in {base / 'apps'}")
    exe = real / "bin" / "korvane-desktop"
    entry = (real / "share" / "applications" / "io.korvane.desktop.desktop").read_text(encoding="utf-8")
    execs = [line[len("Exec="):].split(" ")[0] for line in entry.splitlines() if line.startswith("Exec=")]
    if [os.path.realpath(e) for e in execs] != [str(exe)]:
        failures.append(f"finish through a link: the launcher runs {execs}, not {exe}")
    linked = os.path.realpath(base / "home" / ".local" / "bin" / "korvane-desktop")
    if linked != str(exe):
        failures.append(f"link through a link: the executable's link leads to {linked}, not {exe}")
    return failures


def main(argv) -> int:
    scripts, work = Path(argv[1]), Path(argv[2]).resolve()
    sys.path.insert(0, str(scripts))
    import appdir

    doc = json.loads((Path(__file__).resolve().parent / "appdir_cases.json").read_text(encoding="utf-8"))
    failures = []
    if list(appdir.ENTRIES) != doc["installed_entries"]:
        failures.append(f"the install's entries are {list(appdir.ENTRIES)!r}, the cases say {doc['installed_entries']!r}")
    root = os.geteuid() == 0
    os.chmod(work, 0o755)
    tree = install_tree(scripts, work)
    skipped = 0
    for n, case in enumerate(doc["cases"]):
        what = case["what"]
        as_nobody = case.get("as") == "nobody"
        make = case.get("make", [])
        if not root and (as_nobody or any("owner" in e for e in make)):
            skipped += 1
            continue
        base = work / f"case{n}"
        base.mkdir()
        for e in make:
            make_entry(base, e)
        # As written: a path object would already drop the slashes and dots some cases hold.
        appdir_arg = case["appdir"] if case["appdir"].startswith("/") else f"{base}/{case['appdir']}"
        expected = case.get("refused")
        if expected is not None:
            expected = expected.replace("{base}", str(base))
        home = case.get("home", "{base}/home").replace("{base}", str(base))
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8"}
        account = {"user": NOBODY, "group": NOBODY, "extra_groups": []} if as_nobody else {}
        before = snapshot(base)

        # appdir.py check, as the case's account.
        if as_nobody:
            r = subprocess.run(["/usr/bin/python3", "-I", str(tree / "scripts" / "appdir.py"), "check", appdir_arg],
                               env=env, capture_output=True, text=True, **account)
            prefix = f"korvane-desktop: refusing to install into {appdir_arg}: "
            if r.returncode == 0:
                got = None
            elif r.stderr.startswith(prefix):
                got = r.stderr[len(prefix):].rstrip("\n")
            else:
                got = f"(exit {r.returncode}) {r.stderr}"
        else:
            os.environ["HOME"] = home
            try:
                appdir.check(appdir_arg)
                got = None
            except appdir.Refused as e:
                got = str(e)
        if got != expected:
            failures.append(f"{what}: appdir.py check: {'accepted' if got is None else 'refused: ' + got}; "
                            f"expected {'acceptance' if expected is None else 'refused: ' + expected}")

        # scripts/install names the reason and stops before the build.
        if expected is not None:
            r = subprocess.run(["/bin/bash", str(tree / "scripts" / "install"), appdir_arg], env=env,
                               capture_output=True, text=True, **account)
            if r.returncode == 0 or not r.stderr.endswith(f": {expected}\n") or "refusing to install into" not in r.stderr:
                failures.append(f"{what}: scripts/install ended {r.returncode} with {r.stderr!r}")
            if BUILD_STARTED in r.stderr or (tree / "build").exists():
                failures.append(f"{what}: scripts/install went on to the build")
            if snapshot(base) != before:
                failures.append(f"{what}: scripts/install changed {base}")
    # The directories the install makes are ours alone whatever the umask, so the
    # self-update accepts the APPDIR it made.
    made = work / "made" / "apps" / "korvane-desktop"
    r = subprocess.run(["/usr/bin/python3", "-I", str(scripts / "appdir.py"), "prepare", str(made)], umask=0,
                       capture_output=True, text=True)
    modes = [oct(os.stat(p).st_mode & 0o7777) for p in (made.parent.parent, made.parent, made) if p.exists()]
    if r.returncode != 0 or modes != ["0o755"] * 3:
        failures.append(f"prepare under umask 0: exit {r.returncode} {r.stderr!r}, modes {modes}")
    else:
        try:
            appdir.check(made)
        except appdir.Refused as e:
            failures.append(f"prepare under umask 0 made what the check refuses: {e}")
    failures += steps_through_a_link(scripts, work)

    for line in failures:
        print(line)
    if skipped:
        print(f"skipped {skipped} cases: they need root")
    print(f"{len(doc['cases'])} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
