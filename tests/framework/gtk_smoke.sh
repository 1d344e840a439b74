#!/usr/bin/env bash
# GUI smoke test of the gtk desktop backend: runs tests/helpers/gtk_smoke against the real
# libkorvane_gtk.so on an Xvfb display with a private session bus, a real notification
# server (dunst) and, when installed, a real tray host (trayer, an XEmbed system tray).
# Checks state, never pixels. Exit 77 (skipped) when the module or a tool is missing.
#
#   gtk_smoke.sh HELPER MODULE
set -uo pipefail

skip() {
  echo "SKIPPED: $*"
  exit 77
}

if [ "${1:-}" != "--inner" ]; then
  helper=${1:?helper}
  module=${2:?module}
  [ -f "$module" ] || skip "the GTK module was not built ($module)"
  [ -x "$helper" ] || skip "the helper was not built ($helper)"
  for tool in xvfb-run xauth dbus-run-session dbus-send dunst dunstctl; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
  tmp=$(mktemp -d /tmp/kgtk.XXXXXX) || exit 1
  trap 'rm -rf "$tmp"' EXIT
  mkdir -m 0700 "$tmp/home" "$tmp/run"
  # Nothing of the real account is used: HOME, configuration, data and the runtime
  # directory are all temporary.
  export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
  export XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run"
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  # GTK's own allocations are not ours to report.
  # GTK, GLib and the backend (kept for the whole run by design) are never freed.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" --inner "$helper" "$module" "$tmp"
  exit $?
fi

helper=$2
module=$3
tmp=$4
status=0
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  status=1
}

dunst >"$tmp/dunst.log" 2>&1 &
pids+=($!)
# Asked through NameHasOwner, which (unlike dunstctl) starts no second server by D-Bus
# activation while ours is still coming up.
notifications_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q "boolean true"
}
for _ in $(seq 50); do
  notifications_owned && break
  sleep 0.1
done
notifications_owned || fail "dunst did not start"

# No tray host yet: the tray must not be created.
timeout 20 "$helper" "$module" nohost "$tmp/run/nohost" || fail "nohost mode"

if command -v trayer >/dev/null 2>&1; then
  trayer --edge top --align left --widthtype request --height 32 --SetDockType false \
    --expand false --transparent false >"$tmp/trayer.log" 2>&1 &
  pids+=($!)
else
  echo "NOTE: trayer is not installed: running without a tray host (KORVANE_DESKTOP_TRAY_REQUIRE_HOST=0)"
  export KORVANE_DESKTOP_TRAY_REQUIRE_HOST=0
fi

tag="Korvane smoke $$-$RANDOM"
KORVANE_DESKTOP_GTK_TEST_RESPONSES=ok,ok,cancel,close \
KORVANE_DESKTOP_GTK_TEST_ACTIVATE=open_dashboard,status,backend,vantor_stable,vantor_beta,quit \
  timeout 30 "$helper" "$module" full "$tmp/run/io.korvane.desktop" "$tag" || fail "full mode"

mkdir -m 0755 "$tmp/shared"
timeout 20 "$helper" "$module" baddir "$tmp/shared" || fail "baddir mode"

# The display goes away: the emergency hook runs, then the process ends with status 1.
lost_out=$(timeout 20 "$helper" "$module" lost "$tmp/run/lost")
lost_status=$?
[ "$lost_status" -eq 1 ] || fail "lost mode ended with status $lost_status, not 1"
case "$lost_out" in
  *"display lost hook ran"*) ;;
  *) fail "lost mode: the display-lost hook did not run" ;;
esac

# Displayed notifications move to the history when closed.
dunstctl close-all
history=""
for _ in $(seq 20); do
  history=$(dunstctl history 2>/dev/null)
  case "$history" in *"$tag"*) break ;; esac
  sleep 0.1
done
case "$history" in
  *"$tag"*) ;;
  *) fail "dunstctl history does not list the notification \"$tag\"" ;;
esac
case "$history" in
  *"Body &lt;b&gt;not bold&lt;/b&gt; &amp; 100% {x}"*) ;;
  *) fail "dunstctl history does not hold the notification's body, escaped for markup" ;;
esac

if [ "$status" -ne 0 ]; then
  echo "--- dunst log"
  cat "$tmp/dunst.log"
  [ -f "$tmp/trayer.log" ] && { echo "--- trayer log"; cat "$tmp/trayer.log"; }
fi
exit "$status"
