# Shared by the GUI tests (sourced, not run): a temporary world of their own, the run under
# Xvfb with a private session bus, waits that poll with a deadline (nothing sleeps for a
# fixed time), and a real notification server (dunst).

# Ends the test as skipped (ctest's SKIP_RETURN_CODE).
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# Outer part: makes $tmp (removed at exit) with a HOME and a runtime directory of its own;
# nothing of the real account is used. PREFIX names the directory in /tmp.
enter_temp_world() {  # prefix
  tmp=$(mktemp -d "/tmp/$1.XXXXXX") || exit 1
  trap 'rm -rf "$tmp"' EXIT
  mkdir -m 0700 "$tmp/home" "$tmp/run"
  export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
  export XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run"
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  # GTK's and GLib's own allocations (kept for the whole run by design) are not ours to
  # report.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
}

# Inner part: a failed check is said and makes the test fail at its end.
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# A pause without a process of its own: a read that times out on a pipe nobody writes.
exec {pause_fd}<> <(:)
pause() { read -r -t "$1" -u "$pause_fd" || true; }

# Polls `condition ARGS...` every 50 ms until it holds or SECONDS seconds have passed.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((EPOCHSECONDS + seconds))
  until "$@"; do
    [ "$EPOCHSECONDS" -lt "$deadline" ] || return 1
    pause 0.05
  done
}

# Asked through NameHasOwner, which (unlike dunstctl) starts no second server by D-Bus
# activation while ours is still coming up.
notifications_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q "boolean true"
}

# Starts dunst (its pid in $dunst_pid, its log in $tmp/dunst.log) and waits until it owns
# the notification service. A rule of dunst's own shows that a notification carries our
# launcher entry: it sets the category of those that name it.
start_dunst() {
  mkdir -p "$XDG_CONFIG_HOME/dunst"
  cat >"$XDG_CONFIG_HOME/dunst/dunstrc" <<'EOF'
[launcher_entry]
    desktop_entry = "io.korvane.desktop"
    set_category = "entry:io.korvane.desktop"
EOF
  dunst >"$tmp/dunst.log" 2>&1 &
  dunst_pid=$!
  wait_until 10 notifications_owned || fail "dunst did not start"
}
