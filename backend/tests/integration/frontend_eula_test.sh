#!/usr/bin/env bash
# The licence gate in the real shell: with a fresh keychain the page shows the agreement in the
# settings-sized window; "I Agree" does nothing before the text was scrolled to its end; scrolling
# down and clicking it stores the acceptance record. The window then stays hidden until the hotkey
# shows it: the page, past its gate, answers the press (no speech model here, so its toast), and
# once the toast has run its course the window is the pill.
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
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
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
for _ in $(seq 250); do
  on_bus org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets | grep -q 'boolean true' && break
  sleep 0.02
done
keyring_pid=$(on_bus org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
  string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
[ -n "$keyring_pid" ] || fail "the Secret Service did not start"
pids+=("$keyring_pid")
for _ in $(seq 250); do
  on_bus org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias \
    string:default | grep -q collection/login && break
  sleep 0.02
done

record() { secret-tool lookup service Mirelo account eula_acceptance 2>/dev/null || true; }
[ -z "$(record)" ] || fail "the keychain is not fresh"

"$binary" >"$work/mirelo.log" 2>&1 &
app=$!
pids+=("$app")

# The gate: the page asks for the settings geometry.
wait_for_size "$app" 340 840 300
read -r win x y w h <<<"$(main_window)"
sleep 1

# "I Agree" sits at the right end of the footer.
agree_x=$((x + w - 56))
agree_y=$((y + h - 30))
xdotool mousemove --sync "$agree_x" "$agree_y" click 1
sleep 1
[ -z "$(record)" ] || fail "accepted before the agreement was scrolled to its end"

# Scroll the agreement to its end with the wheel, over the text.
xdotool mousemove --sync $((x + w / 2)) $((y + h / 2))
for _ in $(seq 12); do xdotool click --repeat 25 --delay 5 5; done
sleep 0.5
xdotool mousemove --sync "$agree_x" "$agree_y" click 1

stored=""
for _ in $(seq 100); do
  stored=$(record)
  [ -n "$stored" ] && break
  sleep 0.1
done
[ -n "$stored" ] || fail "no acceptance record after clicking I Agree"

python3 - "$stored" <<'PY' || fail "malformed acceptance record: $stored"
import json, re, sys
record = json.loads(sys.argv[1])
assert list(record) == ["hash", "accepted_at_unix", "app_version"], list(record)
assert re.fullmatch(r"[0-9a-f]{64}", record["hash"]), record["hash"]
assert isinstance(record["accepted_at_unix"], int) and record["accepted_at_unix"] > 1_600_000_000
assert record["app_version"] == "2.4.0", record["app_version"]
PY

# Accepted: the hotkey (the backquote key by default) shows the window again and reaches the page.
sleep 0.5
xdotool key grave
wait_for_size "$app" 340 96 100
wait_for_size "$app" 96 96 200
echo "frontend EULA gate: 1 passed, 0 failed"
