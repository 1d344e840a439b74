#!/usr/bin/env bash
# A refused start as a desktop starts it: the real korvane-desktop with no terminal (a
# session of its own, standard input from /dev/null, its output to a file nobody reads),
# on an Xvfb display with a private session bus and a real notification server (dunst).
# Its logs directory is writable by others, so the data directory is refused before
# anything runs: the start must end with status 1 and leave a notification that names the
# path, from the application (its name, its icon, its launcher entry). Exit 77 (skipped)
# when the module or a tool is missing.
#
#   refused_start_gui.sh EXECUTABLE MODULE THEME_DIR
#
# THEME_DIR holds the application's icons (hicolor/...). Every wait polls with a deadline.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/gui_session.sh"

if [ "${1:-}" != "--inner" ]; then
  exe=${1:?executable}
  module=${2:?module}
  themes=${3:?theme dir}
  [ -x "$exe" ] || skip "the program was not built ($exe)"
  [ -f "$module" ] || skip "the GTK module was not built ($module)"
  for tool in xvfb-run xauth dbus-run-session dbus-send dunst dunstctl setsid; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
  enter_temp_world kref
  # Started as the desktop starts it: the backend chosen as usual, no journal.
  unset KORVANE_DESKTOP_UI KORVANE_DESKTOP_HEADLESS_JOURNAL
  xvfb-run -a -s "-screen 0 320x240x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" --inner "$exe" "$themes" "$tmp"
  exit $?
fi

exe=$2
themes=$3
tmp=$4
dunst_pid=
trap '[ -n "$dunst_pid" ] && { kill "$dunst_pid" 2>/dev/null; wait "$dunst_pid" 2>/dev/null; }' EXIT

start_dunst

# The installed layout: the icons beside the resource directory.
mkdir -p "$tmp/share"
ln -s "$themes" "$tmp/share/icons"
logs="$XDG_DATA_HOME/io.korvane.desktop/logs"
mkdir -p "$logs"
chmod 0757 "$logs"

KORVANE_DESKTOP_RESOURCE_DIR="$tmp/share/korvane-desktop" KORVANE_DESKTOP_LANGUAGE=en KORVANE_DESKTOP_LOG=debug \
  setsid --wait "$exe" </dev/null >"$tmp/app.out" 2>&1
app_status=$?
[ "$app_status" -eq 1 ] || fail "the refused start ended with status $app_status, not 1"
grep -qF "Refusing to use the data directory: \"$logs\" is writable by other users (mode 0757)" "$tmp/app.out" ||
  fail "the start did not say why on standard error"

# Displayed notifications move to the history when closed.
dunstctl close-all
history=""
history_names_path() {
  history=$(dunstctl history 2>/dev/null)
  case "$history" in *"$logs"*) ;; *) return 1 ;; esac
}
wait_until 10 history_names_path || fail "no notification names $logs"
grep -A2 -F '"summary"' <<<"$history" | grep -qF '"data" : "Korvane Vantor did not start"' ||
  fail "the notification's title is not \"Korvane Vantor did not start\""
grep -A2 -F '"appname"' <<<"$history" | grep -qF '"data" : "Korvane Vantor"' ||
  fail "the notification does not come from \"Korvane Vantor\""
case "$history" in
  *"$tmp/share/icons/hicolor/48x48/apps/io.korvane.desktop.png"*) ;;
  *) fail "the notification does not show the application's icon" ;;
esac
grep -qF '"entry:io.korvane.desktop"' <<<"$history" || fail "the notification does not name the launcher entry"

if [ "$status" -ne 0 ]; then
  echo "--- app output"
  cat "$tmp/app.out"
  echo "--- dunstctl history"
  echo "$history"
  echo "--- dunst.log"
  cat "$tmp/dunst.log"
fi
exit "$status"
