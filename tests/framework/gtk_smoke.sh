#!/usr/bin/env bash
# GUI smoke test of the gtk desktop backend: runs tests/helpers/gtk_smoke against the real
# libkorvane_gtk.so on an Xvfb display with a private session bus, a real notification
# server (dunst), a real XEmbed tray host (trayer) and a StatusNotifier watcher of our own
# (sni_watcher). Exit 77 (skipped) when the module or a tool is missing.
#
#   gtk_smoke.sh HELPER MODULE SNI_WATCHER THEME_DIR ICON_CHECK
#
# THEME_DIR holds the application's icons (hicolor/...). Every wait polls for an event
# with a deadline; nothing sleeps for a fixed time. The tray icon's colour is checked on
# screenshots of a light and of a dark tray by its contrast against the tray's background;
# the icon that the StatusNotifier item names is rendered as a panel shows it
# (ICON_CHECK, tests/gtk/symbolic_icon_check.cpp) and must read on light and dark panels.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/gui_session.sh"

if [ "${1:-}" != "--inner" ]; then
  helper=${1:?helper}
  module=${2:?module}
  watcher=${3:-}
  themes=${4:?theme dir}
  icon_check=${5:-}
  [ -f "$module" ] || skip "the GTK module was not built ($module)"
  [ -x "$helper" ] || skip "the helper was not built ($helper)"
  [ -n "$watcher" ] && [ -x "$watcher" ] || skip "the StatusNotifier watcher was not built"
  [ -n "$icon_check" ] && [ -x "$icon_check" ] || skip "the symbolic icon check was not built"
  for tool in xvfb-run xauth dbus-run-session dbus-send dunst dunstctl trayer xdotool import convert; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
  enter_temp_world kgtk
  xvfb-run -a -s "-screen 0 640x480x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" --inner "$helper" "$module" "$watcher" "$themes" "$icon_check" "$tmp"
  exit $?
fi

helper=$2
module=$3
watcher=$4
themes=$5
icon_check=$6
tmp=$7
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# Whether FILE holds the fixed TEXT after its first SKIP lines.
logged_after() { awk -v skip="$2" -v text="$3" 'NR > skip && index($0, text) { found = 1; exit } END { exit !found }' "$1" 2>/dev/null; }
lines_of() { wc -l <"$1"; }

start_dunst
pids+=("$dunst_pid")

# --- A tray host that comes late, goes and comes back ------------------------------------
# The helper starts with no tray host at all (its wait for one is 0.3 s): the tray is
# made all the same. Then an XEmbed tray starts (light), the icon docks, a click opens the
# menu and an item works; the tray goes and another (dark) starts: the icon docks again.
# Then a StatusNotifier watcher appears: the icon registers there with its themed name;
# the watcher goes and comes back; the second one clicks Quit through the exported menu.

start_trayer() {  # light|dark
  local look=(--transparent false)
  [ "$1" = dark ] && look=(--transparent true --tint 0x202020 --alpha 0)
  trayer --edge top --align left --widthtype request --height 32 --SetDockType false --expand false \
    "${look[@]}" >>"$tmp/trayer.log" 2>&1 &
  trayer_pid=$!
  pids+=($trayer_pid)
}

stop() {  # pid
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# The geometry "x y w h" of the last report of the icon in an XEmbed tray after line SKIP
# whose glyph is GLYPH (#rrggbb) and whose size is real.
icon_geometry() {  # log skip glyph
  tail -n +"$(($2 + 1))" "$1" | grep -F "XEmbed tray icon at" | grep -F "glyph $3" |
    sed -E 's/.* at (-?[0-9]+),(-?[0-9]+) ([0-9]+)x([0-9]+):.*/\1 \2 \3 \4/' |
    awk '$3 >= 8 && $4 >= 8' | tail -n 1
}
has_geometry() { [ -n "$(icon_geometry "$@")" ]; }

# The contrast of the icon on a screenshot of it: the tray's background is the mean of the
# four corners (the glyph is round and leaves them clear); pixels more than 16 of 255 grey
# levels away from it are the glyph. Prints "glyph-pixels total mean-difference".
contrast_of() {  # png w h
  convert "$1" -colorspace Gray -depth 8 txt:- |
    awk -F'[(,]' -v w="$2" -v h="$3" '
      NR > 1 { x = $1; split($2, yy, ":"); y = yy[1]; v[x "," y] = $3 + 0 }
      END {
        bg = (v["0,0"] + v[(w-1) ",0"] + v["0," (h-1)] + v[(w-1) "," (h-1)]) / 4
        n = 0; sum = 0
        for (k in v) { d = v[k] - bg; if (d < 0) d = -d; if (d > 16) { n++; sum += d } }
        printf "%d %d %d\n", n, w * h, n ? sum / n : 0
      }'
}

# Takes screenshots until the icon stands out (a glyph of at least a tenth of the icon,
# on average 100 grey levels away from the background) or the deadline passes; the last
# figures are in $last_contrast.
icon_stands_out() {  # name x y w h
  import -window root -crop "${4}x${5}+${2}+${3}" +repage "$tmp/$1.png" 2>/dev/null || return 1
  last_contrast=$(contrast_of "$tmp/$1.png" "$4" "$5")
  local n total mean
  read -r n total mean <<<"$last_contrast"
  [ "$n" -ge $((total / 10)) ] && [ "$mean" -ge 100 ]
}

check_tray_look() {  # name skip glyph
  if ! wait_until 15 has_geometry "$late_log" "$2" "$3"; then
    fail "$1 tray: no report of the docked icon with glyph $3"
    return 1
  fi
  local geometry
  geometry=$(icon_geometry "$late_log" "$2" "$3")
  last_contrast=""
  # shellcheck disable=SC2086
  wait_until 10 icon_stands_out "$1" $geometry ||
    fail "$1 tray: the icon does not stand out at $geometry (glyph pixels, pixels, mean difference: $last_contrast)"
  echo "$1 tray: icon at $geometry, glyph $3 (glyph pixels, pixels, mean difference: $last_contrast)"
  icon_at=$geometry
}

late_log="$tmp/late.log"
late_tag="Korvane late $$-$RANDOM"
"$helper" "$module" late "$tmp/run/late" "$late_tag" "$themes" >"$late_log" 2>&1 &
late_pid=$!
pids+=($late_pid)
wait_until 20 logged_after "$late_log" 0 "late: tray ready" || fail "late mode: the tray was not made"

skip_lines=$(lines_of "$late_log")
start_trayer light
if check_tray_look light "$skip_lines" "#202020"; then
  # A click on the icon opens the menu; its first item works.
  read -r x y w h <<<"$icon_at"
  skip_lines=$(lines_of "$late_log")
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
  if wait_until 10 logged_after "$late_log" "$skip_lines" "Tray menu opened from the XEmbed tray icon"; then
    xdotool key Down Return
    wait_until 10 logged_after "$late_log" "$skip_lines" "menu: open_dashboard" ||
      fail "the first item of the XEmbed icon's menu did not work"
  else
    fail "a click on the XEmbed icon did not open the menu"
  fi
fi

skip_lines=$(lines_of "$late_log")
stop "$trayer_pid"
wait_until 10 logged_after "$late_log" "$skip_lines" "Tray icon left the XEmbed system tray" ||
  fail "the icon did not notice its tray go"
skip_lines=$(lines_of "$late_log")
start_trayer dark
check_tray_look dark "$skip_lines" "#f2f2f2"

# A StatusNotifier watcher appears: the icon moves there, with its themed symbolic name.
skip_lines=$(lines_of "$late_log")
"$watcher" >"$tmp/watcher1.log" 2>&1 &
watcher_pid=$!
pids+=($watcher_pid)
if wait_until 10 logged_after "$tmp/watcher1.log" 0 "theme "; then
  grep -qxF "icon io.korvane.desktop-symbolic" "$tmp/watcher1.log" ||
    fail "the StatusNotifier item's icon is not the symbolic themed one: $(grep '^icon ' "$tmp/watcher1.log")"
  grep -qxF "theme $themes" "$tmp/watcher1.log" ||
    fail "the StatusNotifier item's icon theme path is not $themes: $(grep '^theme ' "$tmp/watcher1.log")"
  # What a panel shows: the icon the item names, from the theme path it gives, recoloured.
  sni_icon=$(sed -n 's/^icon //p' "$tmp/watcher1.log" | head -n 1)
  sni_theme=$(sed -n 's/^theme //p' "$tmp/watcher1.log" | head -n 1)
  "$icon_check" "$sni_icon" "$sni_theme" >"$tmp/icon_check.log" 2>&1 ||
    fail "the StatusNotifier item's icon $sni_icon does not read on a panel"
  sed "s|^|StatusNotifier icon $sni_icon: |" "$tmp/icon_check.log"
else
  fail "the icon did not register with a StatusNotifier watcher that came late"
fi
wait_until 10 logged_after "$late_log" "$skip_lines" "Tray icon registered with the StatusNotifier host" ||
  fail "the module did not log the StatusNotifier registration"

# The watcher goes (the icon docks in the XEmbed tray again) and comes back: the icon
# registers anew, and its menu works through the new host.
skip_lines=$(lines_of "$late_log")
stop "$watcher_pid"
wait_until 10 logged_after "$late_log" "$skip_lines" "Tray icon docked in an XEmbed system tray" ||
  fail "with the watcher gone the icon did not dock in the XEmbed tray again"
"$watcher" --click Quit >"$tmp/watcher2.log" 2>&1 &
watcher_pid=$!
pids+=($watcher_pid)
# The click answered, or reached the helper through that watcher: Quit may end the helper
# before its reply to the click leaves for the bus (the watcher then sees NoReply).
quit_clicked() {
  logged_after "$tmp/watcher2.log" 0 "clicked Quit" ||
    { logged_after "$tmp/watcher2.log" 0 "registered " && logged_after "$late_log" "$skip_lines" "menu: quit"; }
}
wait_until 10 quit_clicked ||
  fail "the icon did not register with the restarted watcher, or its menu did not answer"

# The helper ends at quit, having checked its own side.
wait_until 20 eval '! kill -0 '"$late_pid"' 2>/dev/null' || fail "late mode did not end at quit"
wait "$late_pid"
late_status=$?
[ "$late_status" -eq 0 ] || fail "late mode ended with status $late_status"
stop "$watcher_pid"

# --- The backend against a present tray host -----------------------------------------------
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
history_has_both() {
  history=$(dunstctl history 2>/dev/null)
  case "$history" in *"$tag"*) ;; *) return 1 ;; esac
  case "$history" in *"$late_tag"*) ;; *) return 1 ;; esac
}
wait_until 10 history_has_both
case "$history" in
  *"$tag"*) ;;
  *) fail "dunstctl history does not list the notification \"$tag\"" ;;
esac
case "$history" in
  *"Body &lt;b&gt;not bold&lt;/b&gt; &amp; 100% {x}"*) ;;
  *) fail "dunstctl history does not hold the notification's body, escaped for markup" ;;
esac
# The notification of the run with the installed icons shows the application's icon;
# every notification names the application's launcher entry.
case "$history" in
  *"$themes/hicolor/48x48/apps/io.korvane.desktop.png"*) ;;
  *) fail "dunstctl history does not list the application's icon for \"$late_tag\"" ;;
esac
entries=$(grep -cF '"entry:io.korvane.desktop"' <<<"$history")
[ "$entries" -ge 2 ] || fail "dunstctl history lists $entries notifications with our launcher entry, not 2"

if [ "$status" -ne 0 ]; then
  for f in late.log watcher1.log watcher2.log dunst.log trayer.log; do
    [ -f "$tmp/$f" ] && { echo "--- $f"; cat "$tmp/$f"; }
  done
fi
exit "$status"
