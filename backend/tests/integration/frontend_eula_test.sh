#!/usr/bin/env bash
# The licence gate in the real shell: with a fresh keychain the page shows the agreement in the
# settings-sized window; "I Agree" does nothing before the text was scrolled to its end; scrolling
# down and clicking it stores the acceptance record. The idle pill is then on screen at once (no
# speech model here), and the page, past its gate, answers the hotkey with its toast; once the
# toast has run its course the window is the pill again.
# Runs on its own X server, session bus and keyring, so nothing of the caller's desktop is touched.
set -euo pipefail
binary=${1:?usage: frontend_eula_test.sh PATH-OF-MIRELO}

# shellcheck source=fresh_session.sh
source "$(dirname "$0")/fresh_session.sh"
# Settings, logs, web storage and the keyring all start empty.
fresh_session eula
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 30 "Xvfb did not start" test -s "$work/display"
export DISPLAY=":$(head -n 1 "$work/display")"

eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | {
  read -r address
  read -r pid
  printf 'export DBUS_SESSION_BUS_ADDRESS=%q; bus_pid=%q\n' "$address" "$pid"
})"
pids+=("$bus_pid")
# Unlocking with a password creates the "login" collection, unlocked, as the default one; the
# daemon forks away, so it is found again through the bus.
printf %s "mirelo-test" | gnome-keyring-daemon --unlock --components=secrets >"$work/keyring.env" 2>"$work/keyring.log"
on_bus() { dbus-send --session --print-reply --dest="$1" "${@:2}" 2>/dev/null; }
secret_service_up() {
  on_bus org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets | grep -q 'boolean true'
}
wait_for 30 "the Secret Service did not start" secret_service_up
keyring_pid=$(on_bus org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
  string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
[ -n "$keyring_pid" ] || fail "the Secret Service did not start"
pids+=("$keyring_pid")
login_is_default() {
  on_bus org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias \
    string:default | grep -q collection/login
}
wait_for 30 "the keyring has no default collection" login_is_default

record() { secret-tool lookup service Mirelo account eula_acceptance 2>/dev/null || true; }
[ -z "$(record)" ] || fail "the keychain is not fresh"

"$binary" >"$work/mirelo.log" 2>&1 &
app=$!
pids+=("$app")

# Whether the main window is visible at this size; the program must still run. The last geometry
# seen is kept for the failure report.
logs+=("$work/last-geometry")
window_is() {
  local geometry w h
  kill -0 "$app" 2>/dev/null || fail "the program exited"
  geometry=$(main_window)
  echo "main window (id x y width height): ${geometry:-none}" >"$work/last-geometry"
  [ -n "$geometry" ] || return 1
  read -r _ _ _ w h <<<"$geometry"
  [ "$w" = "$1" ] && [ "$h" = "$2" ]
}

# The gate: the page asks for the settings geometry.
wait_for 60 "the main window did not become 340x840" window_is 340 840
read -r win x y w h <<<"$(main_window)"

# "I Agree" sits at the right end of the footer. A refused click leaves nothing to wait for, so
# the check gives the page a moment to have stored a record it should not store.
agree_x=$((x + w - 56))
agree_y=$((y + h - 30))
xdotool mousemove --sync "$agree_x" "$agree_y" click 1
sleep 1
[ -z "$(record)" ] || fail "accepted before the agreement was scrolled to its end"

# Scroll the agreement to its end with the wheel, over the text, and click "I Agree". How far a
# wheel click scrolls, and when the page sees the end, varies with the machine's load: scroll on
# and click again until the record is stored.
agreed() {
  local until=$((SECONDS + 3))
  xdotool mousemove --sync $((x + w / 2)) $((y + h / 2))
  for _ in $(seq 4); do xdotool click --repeat 25 --delay 5 5; done
  xdotool mousemove --sync "$agree_x" "$agree_y" click 1
  while ((SECONDS < until)); do
    [ -n "$(record)" ] && return 0
    sleep 0.1
  done
  return 1
}
wait_for 60 "no acceptance record after clicking I Agree" agreed
stored=$(record)

python3 - "$stored" <<'PY' || fail "malformed acceptance record: $stored"
import json, re, sys
record = json.loads(sys.argv[1])
assert list(record) == ["hash", "accepted_at_unix", "app_version"], list(record)
assert re.fullmatch(r"[0-9a-f]{64}", record["hash"]), record["hash"]
assert isinstance(record["accepted_at_unix"], int) and record["accepted_at_unix"] > 1_600_000_000
assert record["app_version"] == "2.4.0", record["app_version"]
PY

# Accepted: the idle pill is on screen, without a model and before any press of the hotkey.
wait_for 60 "no pill on screen after the agreement" window_is 96 96

# The hotkey (the backquote key by default) reaches the page, which shows its toast (no speech
# model here) for 12 s. The page subscribes to the hotkey through bridge calls
# that nothing outside it can see being answered, so a press that came too early is repeated; a
# repeated press only shows the toast again.
toast_after_press() {
  local until=$((SECONDS + 5))
  xdotool key grave
  while ((SECONDS < until)); do
    window_is 340 96 && return 0
    sleep 0.1
  done
  return 1
}
wait_for 60 "the main window did not become 340x96" toast_after_press
# Once the toast has run its course the window is the pill.
wait_for 60 "the main window did not become 96x96" window_is 96 96
echo "frontend EULA gate: 1 passed, 0 failed"
