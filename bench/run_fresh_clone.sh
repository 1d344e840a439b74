#!/usr/bin/env bash
# The README's run command on a fresh clone (a benchmark, not a test).
#
#   bench/run_fresh_clone.sh
#
# Clones this repository's HEAD into a temporary directory and runs `bash scripts/run` there
# (packages already installed, no compiler cache, no display: headless, so the dashboard
# opens at start and the log says "Backend is ready"), with a temporary HOME and a free
# port. Reports the wall time from the command to "Backend is ready", the CPU time the
# whole run took (build included) and the load average before and after, since a busy
# machine stretches the wall time. Goal: under 4 minutes on 8 otherwise idle cores.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/kfresh.XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q "$PWD" "$work/src"
mkdir -m 0700 "$work/home"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.local/share/io.korvane.desktop"
echo "{\"port\": $port}" >"$work/home/.local/share/io.korvane.desktop/settings.json"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
log="$work/run.log"
start=$(date +%s.%N)
(
  cd "$work/src"
  unset DISPLAY WAYLAND_DISPLAY
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/home" CCACHE_DISABLE=1 NO_COLOR=1
  # Nothing reaches outside this machine.
  export KORVANE_DESKTOP_INDEX_URL=http://127.0.0.1:9 KORVANE_DESKTOP_UPDATE_FEED_URL=http://127.0.0.1:9/latest.json
  export KORVANE_DESKTOP_DEV_ARCHIVE_URL=http://127.0.0.1:9/dev.zip PIP_INDEX_URL=http://127.0.0.1:9/simple
  exec /usr/bin/time -f "cpu %U %S" -o "$work/cpu" bash scripts/run
) >"$log" 2>&1 &
runner=$!
until grep -q "Backend is ready" "$log"; do
  kill -0 "$runner" 2>/dev/null || { echo "scripts/run ended without a ready backend:"; tail -20 "$log"; exit 1; }
  sleep 0.5
done
ready=$(date +%s.%N)
echo "load at ready: $(cut -d' ' -f1-3 /proc/loadavg)"
# The program is the child of scripts/run's shell (which is the child of time).
shell=$(ps -eo pid=,ppid= | awk -v p="$runner" '$2 == p {print $1}')
app=$(ps -eo pid=,ppid=,args= | awk -v p="$shell" '$2 == p && $3 ~ /korvane-desktop$/ {print $1}')
kill -INT "$app"
wait "$runner" || true
read -r _ user sys <"$work/cpu"
python3 - "$start" "$ready" "$user" "$sys" <<'PY'
import sys
start, ready, user, sys_ = map(float, sys.argv[1:])
print(f"to 'Backend is ready': {ready - start:.1f} s wall")
print(f"CPU time of the run: {user + sys_:.1f} s ({user:.1f} user, {sys_:.1f} system); "
      f"spread over 8 idle cores at best {(user + sys_) / 8:.1f} s")
PY
