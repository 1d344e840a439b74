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
#      line (one Python client, no process start).
# Goals: (3) under 1 ms of app-side work plus the backend's health probe; (2) within 2 ms
# of (1).
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-50}
EXE=${KORVANE_EXE:-build/release/korvane-desktop}
[ -x "$EXE" ] || { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; cmake --build build/release -j 3; }
scripts/build-demo-resources >/dev/null
RES="$PWD/build/demo/share/korvane-desktop"

python3 - "$EXE" "$RES" "$RUNS" <<'PY'
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time, urllib.request

exe, res, runs = os.path.abspath(sys.argv[1]), sys.argv[2], int(sys.argv[3])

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

    true_ms = timed(lambda: run(["/bin/true"]))
    status_ms = timed(lambda: run([exe, "status"]))
    raw_ms = timed(raw_status)
    http_ms = timed(probe_only)
    print(f"runs: {runs}")
    print(f"/bin/true:                    {true_ms:8.3f} ms")
    print(f"korvane-desktop status:       {status_ms:8.3f} ms  ({status_ms - true_ms:+.3f} ms over /bin/true)")
    print(f"raw status request on socket: {raw_ms:8.3f} ms")
    print(f"  (one HTTP GET of the backend root, for scale: {http_ms:.3f} ms)")
finally:
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(60)
    except subprocess.TimeoutExpired:
        app.kill()
    shutil.rmtree(home, ignore_errors=True)
PY
