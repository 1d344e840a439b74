"""Runs the shared install-marker cases (marker_cases.json beside this file) through
scripts/appdir.py: its parser and its check of an application directory holding that
marker. The program's own tests run the same cases through its updater, so the two
cannot drift apart.

    check_appdir_markers.py SCRIPTS_DIR WORK_DIR

Prints one line per case that goes wrong and exits 1 when there is one.
"""
import json
import sys
from pathlib import Path


def main(argv) -> int:
    scripts, work = Path(argv[1]), Path(argv[2])
    sys.path.insert(0, str(scripts))
    import appdir

    cases = json.loads((Path(__file__).resolve().parent / "marker_cases.json").read_text(encoding="utf-8"))
    failures = []
    for n, case in enumerate(cases):
        what, marker = case["what"], case["marker"]
        refused = case.get("refused", False)
        try:
            entries = appdir.parse_marker(marker)
            if refused:
                failures.append(f"{what}: the parser accepted it, giving {entries!r}")
            elif entries != case["entries"]:
                failures.append(f"{what}: the parser gave {entries!r}, not {case['entries']!r}")
        except appdir.Refused as e:
            if not refused:
                failures.append(f"{what}: the parser refused it: {e}")

        d = work / f"case{n}" / "app"
        d.mkdir(parents=True)
        (d / appdir.MARKER).write_bytes(marker.encode("utf-8"))
        try:
            appdir.check(d)
            if refused:
                failures.append(f"{what}: the check accepted the directory")
        except appdir.Refused as e:
            if not refused:
                failures.append(f"{what}: the check refused the directory: {e}")
    for line in failures:
        print(line)
    print(f"{len(cases)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
