#!/usr/bin/env bash
# Capturing a Command combination in the real settings panel: Super is the platform's Command key,
# which WebKitGTK reports as a key of its own with no modifier flag. With the settings shown, a
# click on "Change" and Super+K make the panel save "Cmd+K"; the program grabs it, and Super+K
# then reaches the page from any application (no speech model here, so the page answers with its
# toast).
# Needs the services of scripts/ci-services (X server, session bus with a keyring); everything of
# the program's own starts fresh in a private home.
set -euo pipefail
binary=${1:?usage: settings_hotkey_test.sh PATH-OF-MIRELO SOURCE-DIR}
source_dir=${2:?usage: settings_hotkey_test.sh PATH-OF-MIRELO SOURCE-DIR}
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
fresh_session settings-hotkey
config=$XDG_CONFIG_HOME/com.mirelo.app/config.json
store_eula_acceptance "$source_dir"
start_mirelo "$binary"

# is_size WIDTH HEIGHT TRIES: whether the main window gets that size within TRIES × 100 ms.
is_size() {
  local w h
  for _ in $(seq "$3"); do
    read -r _ _ _ w h <<<"$(main_window)"
    [ "${w:-}" = "$1" ] && [ "${h:-}" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# A second launch hands over to the running program, which toggles the settings. The page listens
# for that only once it has read the agreement's state, so a launch before then goes unheard.
settings_open() {
  "$binary" --show >>"$work/mirelo.log" 2>&1 || fail "the second launch failed"
  is_size 340 840 50
}
wait_for 60 "the settings did not open" settings_open
read -r win x y w _ <<<"$(main_window)"

# "Change" sits at the right end of the hotkey row, 189 px from the top of the panel. The panel
# takes keys once its capture has started, so the combination is tried until it is saved.
xdotool windowfocus --sync "$win"
captured() {
  xdotool mousemove $((x + w - 51)) $((y + 189)) click 1
  xdotool key super+k
  for _ in $(seq 20); do
    grep -q '"dictationKey": "Cmd+K"' "$config" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
wait_for 60 "the panel did not save Cmd+K" captured
grep -q '\[hotkey\] registered: Cmd+K' "$log" || fail "Cmd+K was not registered"

# Settings closed (the second launch again), the pill shows; Super+K is the hotkey now.
"$binary" --show >>"$work/mirelo.log" 2>&1 || fail "the second launch failed"
wait_for 60 "the settings did not close" is_size 96 96 1
xdotool key super+k
wait_for 60 "Super+K did not reach the page" is_size 340 96 1
echo "settings hotkey: Super+K captured as Cmd+K, registered and fired"
