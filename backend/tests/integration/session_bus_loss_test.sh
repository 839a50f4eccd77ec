#!/usr/bin/env bash
# The session bus goes away under the running program: the next hotkey press finds the keychain
# unreachable, and the program keeps running, says so once in its log, and treats the keychain as
# unavailable (the agreement counts as not accepted). Once a bus runs again at the same address,
# the next press reaches the keychain and starts a recording. The bus and its keyring are this
# test's own, so that ending them disturbs nothing else; the X server and PulseAudio come from
# scripts/ci-services.
set -euo pipefail
binary=${1:?usage: session_bus_loss_test.sh PATH-OF-MIRELO SOURCE-DIR}
source_dir=${2:?usage: session_bus_loss_test.sh PATH-OF-MIRELO SOURCE-DIR}
: "${DISPLAY:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
fresh_session session-bus-loss

export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
secret_service_ready() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q collection/login
}
# A bus at the test's address with an unlocked keyring on it; sets `bus_pid` and `keyring_pid`.
start_bus() {
  rm -f "$work/bus"
  dbus-daemon --session --fork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" --print-pid=3 3>"$work/dbus.pid" \
    </dev/null >/dev/null 2>>"$work/dbus.log"
  bus_pid=$(tr -d '[:space:]' <"$work/dbus.pid")
  [ -n "$bus_pid" ] || fail "the session bus did not start"
  pids+=("$bus_pid")
  printf %s "mirelo-test" | env HOME="$work/keyring" XDG_DATA_HOME="$work/keyring/data" \
    XDG_CONFIG_HOME="$work/keyring/config" gnome-keyring-daemon --unlock --components=secrets \
    >/dev/null 2>>"$work/keyring.log"
  wait_for 30 "the keyring did not come up on the test's bus" secret_service_ready
  keyring_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
  pids+=("$keyring_pid")
}
logs+=("$work/dbus.log" "$work/keyring.log")

start_bus
install_tiny_model "$source_dir"
store_eula_acceptance "$source_dir"
start_mirelo "$binary"
# The page has read the agreement and loaded the model (a spare speech process is started beside
# the recognizer's once a load is done): a press now goes to the keychain.
model_loaded() { [ "$(pgrep -c -P "$app" -x mirelo-speech)" -ge 2 ]; }
wait_for 60 "the program did not load the model" model_loaded

kill -KILL "$bus_pid"
xdotool key grave
bus_lost() {
  kill -0 "$app" 2>/dev/null || fail "the program ended when its session bus went away"
  grep -q "\[keychain\] session bus lost" "$log"
}
wait_for 30 "the program did not notice that its session bus went away" bus_lost

# A bus again at the same address: the keychain is reached anew. The old keyring goes first, or
# the new one's unlock would reach it through its control socket and it would stay off the new bus.
kill "$keyring_pid" 2>/dev/null || true
keyring_gone() { ! _running "$keyring_pid"; }
wait_for 30 "the keyring of the lost bus did not end" keyring_gone
start_bus
store_eula_acceptance "$source_dir"
wait_for 90 "the hotkey did not start a recording once a bus ran again" start_recording
xdotool key Escape
kill -0 "$app" 2>/dev/null || fail "the program ended"
[ "$(grep -c "\[keychain\] session bus lost" "$log")" = 1 ] || fail "the loss of the bus was not logged exactly once"
echo "the program outlived its session bus and reached the keychain on the next one"
