#!/usr/bin/env bash
# Round trip of a status request over the control socket (a benchmark, not a test).
#
#   bench/control_status.sh [runs]
#
# Starts korvane-desktop (headless, a fresh temporary HOME, the demo Python tree), waits
# until its backend answers, then reports medians over the runs of:
#   1. `/bin/true` started and waited for (the cost of starting a trivial process);
#   2. `korvane-desktop status` started and waited for;
#   3. a raw status request on the socket: connect, send {"cmd":"status"}, read the reply
#      line (one Python client, no process start);
#   4. the floor of (3): the two version probes that a status request runs side by side
#      (`python -m korvane version` and the maintenance script's "detect"), each run alone
#      the way the application runs it, then both side by side, and (3) measured again in
#      the same rounds (interleaved, so a busy machine weighs on each alike).
# Goals: (3) under 1 ms of app-side work plus the backend's health probe; (2) within 2 ms
# of (1); (3) at most 1.1 times the slower probe of (4), medians over FLOOR_RUNS rounds
# (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-50}
EXE=${KORVANE_EXE:-build/release/korvane-desktop}
[ -x "$EXE" ] || { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; cmake --build build/release -j 3; }
scripts/build-demo-resources >/dev/null
RES="$PWD/build/demo/share/korvane-desktop"

FLOOR_RUNS=${FLOOR_RUNS:-30}
SCRIPT="$PWD/src/platform/python_env/dist_info_maint.py"

python3 - "$EXE" "$RES" "$RUNS" "$FLOOR_RUNS" "$SCRIPT" <<'PY'
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time, urllib.request

exe, res, runs, floor_runs = os.path.abspath(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
maintenance_script = open(sys.argv[5]).read()

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

home = tempfile.mkdtemp(prefix="kvs", dir="/tmp")
os.makedirs(f"{home}/run", mode=0o700)
env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON", "DISPLAY", "WAYLAND"))}
env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/cfg", XDG_RUNTIME_DIR=f"{home}/run",
           KORVANE_DESKTOP_UI="headless", KORVANE_DESKTOP_RESOURCE_DIR=res,
           KORVANE_DESKTOP_INDEX_URL="http://127.0.0.1:9", KORVANE_DESKTOP_UPDATE_FEED_URL="http://127.0.0.1:9/l.json")
port = free_port()
data = f"{home}/data/io.korvane.desktop"
os.makedirs(data)
with open(f"{data}/settings.json", "w") as f:
    f.write('{"port":%d,"open_on_start":false,"launch_at_startup":false}' % port)
app = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
sock_path = f"{data}/control/control.sock"
try:
    deadline = time.monotonic() + 120
    while True:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=0.5).read(1)
            if os.path.exists(sock_path):
                break
        except Exception:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("the app never became ready")
        time.sleep(0.05)

    def timed(fn):
        out = []
        fn()  # warm-up
        for _ in range(runs):
            t0 = time.perf_counter(); fn(); out.append((time.perf_counter() - t0) * 1000)
        return statistics.median(out)

    def run(argv):
        r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            raise SystemExit(f"{argv} exited with {r.returncode}")

    def raw_status():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(sock_path); s.sendall(b'{"cmd":"status"}\n')
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        s.close()
        if b'"type":"status"' not in buf:
            raise SystemExit(f"unexpected reply: {buf!r}")

    def probe_only():
        urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5).read(1)

    # The probes as the application runs them: the user tree's interpreter, the Python
    # child environment, working directory "/", both outputs captured.
    python = f"{data}/python/bin/python3"
    child_env = {k: v for k, v in env.items() if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
    child_env["PYTHONNOUSERSITE"] = "1"

    def probe(*argvs):
        children = [subprocess.Popen(argv, env=child_env, cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE) for argv in argvs]
        for argv, child in zip(argvs, children):
            _, err = child.communicate()
            if child.returncode != 0:
                raise SystemExit(f"{argv[:3]} exited with {child.returncode}: {err[-500:]!r}")

    korvane_argv = [python, "-m", "korvane", "version"]
    vantor_argv = [python, "-I", "-c", maintenance_script, "detect"]
    floor_steps = {
        "korvane version": lambda: probe(korvane_argv),
        "vantor detect": lambda: probe(vantor_argv),
        "both": lambda: probe(korvane_argv, vantor_argv),
        "status": raw_status,
    }
    floor = {name: [] for name in floor_steps}
    for step in floor_steps.values():
        step()  # warm-up
    for _ in range(floor_runs):
        for name, step in floor_steps.items():
            t0 = time.perf_counter(); step(); floor[name].append((time.perf_counter() - t0) * 1000)
    floor_ms = {name: statistics.median(v) for name, v in floor.items()}
    slower = max(floor_ms["korvane version"], floor_ms["vantor detect"])

    true_ms = timed(lambda: run(["/bin/true"]))
    status_ms = timed(lambda: run([exe, "status"]))
    raw_ms = timed(raw_status)
    http_ms = timed(probe_only)
    print(f"runs: {runs}")
    print(f"/bin/true:                    {true_ms:8.3f} ms")
    print(f"korvane-desktop status:       {status_ms:8.3f} ms  ({status_ms - true_ms:+.3f} ms over /bin/true)")
    print(f"raw status request on socket: {raw_ms:8.3f} ms")
    print(f"  (one HTTP GET of the backend root, for scale: {http_ms:.3f} ms)")
    print(f"floor, medians over {floor_runs} interleaved rounds:")
    print(f"  korvane version probe alone: {floor_ms['korvane version']:8.3f} ms")
    print(f"  vantor detect probe alone:   {floor_ms['vantor detect']:8.3f} ms")
    print(f"  status request:              {floor_ms['status']:8.3f} ms  "
          f"({floor_ms['status'] / slower:.2f}x the slower probe; goal at most 1.10x)")
    print(f"  (both probes side by side, as a status request runs them: {floor_ms['both']:.3f} ms, "
          f"{floor_ms['both'] / slower:.2f}x the slower; what a busy machine adds to running them at once)")
finally:
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(60)
    except subprocess.TimeoutExpired:
        app.kill()
    shutil.rmtree(home, ignore_errors=True)
PY
