#!/usr/bin/env bash
# Start-up overhead and idle memory of the application role (a benchmark, not a test).
#
#   bench/app_start.sh [runs]
#
# 1. Time from starting korvane-desktop (headless, one temporary HOME warmed by a first run, the demo
#    Python tree) to the backend's first HTTP answer, minus the time from starting the same
#    backend by hand (`python -m korvane_vantor`) to its first answer. Medians over the runs,
#    the two kinds interleaved. Goal: under 100 ms.
# 2. Resident memory (VmRSS) of the application process 10 s after start, backend running.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
EXE=${KORVANE_EXE:-build/release/korvane-desktop}
[ -x "$EXE" ] || { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; cmake --build build/release -j "$(nproc)"; }
scripts/build-demo-resources >/dev/null
RES="$PWD/build/demo/share/korvane-desktop"

python3 - "$EXE" "$RES" "$RUNS" <<'PY'
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time, urllib.request

exe, res, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def wait_http(port, deadline):
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=0.5).read(1)
            return time.monotonic()
        except Exception:
            time.sleep(0.002)
    raise SystemExit("backend never answered")

def world():
    home = tempfile.mkdtemp(prefix="kvb", dir="/tmp")
    os.makedirs(f"{home}/run", mode=0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON", "DISPLAY", "WAYLAND"))}
    env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/cfg", XDG_RUNTIME_DIR=f"{home}/run",
               KORVANE_DESKTOP_UI="headless", KORVANE_DESKTOP_RESOURCE_DIR=res,
               KORVANE_DESKTOP_INDEX_URL="http://127.0.0.1:9", KORVANE_DESKTOP_UPDATE_FEED_URL="http://127.0.0.1:9/l.json")
    return home, env

APP_HOME = None

def app_run(measure_rss=False):
    # One HOME for every run: the first (warm-up) run copies the private Python tree, the
    # measured ones find it current, as on every start but the first after an install.
    global APP_HOME
    if APP_HOME is None:
        APP_HOME = world()
    home, env = APP_HOME
    port = free_port()
    os.makedirs(f"{home}/data/io.korvane.desktop", exist_ok=True)
    with open(f"{home}/data/io.korvane.desktop/settings.json", "w") as f:
        f.write('{"port":%d,"open_on_start":false,"launch_at_startup":false}' % port)
    t0 = time.monotonic()
    p = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t1 = wait_http(port, t0 + 120)
    rss = None
    if measure_rss:
        time.sleep(10)
        for line in open(f"/proc/{p.pid}/status"):
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    p.send_signal(signal.SIGTERM); p.wait(60)
    return t1 - t0, rss

def backend_run():
    home, env = world()
    port = free_port()
    os.makedirs(f"{home}/korvane")
    env["PYTHONNOUSERSITE"] = "1"
    t0 = time.monotonic()
    p = subprocess.Popen([f"{res}/python/bin/python3", "-m", "korvane_vantor", f"{home}/korvane", "--host", "127.0.0.1",
                          "--port", str(port)], cwd=f"{home}/korvane", env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    t1 = wait_http(port, t0 + 60)
    os.killpg(p.pid, signal.SIGTERM); p.wait(30)
    shutil.rmtree(home, ignore_errors=True)
    return t1 - t0

app_run()  # warm the caches (the first start copies the Python tree)
apps, backs = [], []
for _ in range(runs):  # interleaved, so that a busy machine weighs on both alike
    apps.append(app_run()[0])
    backs.append(backend_run())
_, rss = app_run(measure_rss=True)
a, b = statistics.median(apps), statistics.median(backs)
print(f"app start to first answer:     median {a*1000:.0f} ms over {runs} runs")
print(f"backend by hand to first answer: median {b*1000:.0f} ms")
print(f"overhead:                      {max(0.0, a-b)*1000:.0f} ms (goal < 100 ms)")
print(f"idle resident memory after 10 s: {rss/1024:.1f} MB (goal < 20 MB)")
PY
