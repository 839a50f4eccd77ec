#!/usr/bin/env bash
# A hotkey held instead of tapped, in the real program, while the X server repeats the key: the
# hold starts one recording that goes on while the key stays down (more than 3 s, with speech);
# a tap ends it, the transcript lands in the focused application, and the tap-don't-hold hint
# follows in the toast window.
# Needs the services of scripts/ci-services (X server, session bus with a keyring, PulseAudio with
# the virtual microphone); everything of the program's own starts fresh in a private home.
set -euo pipefail
binary=${1:?usage: held_hotkey_test.sh PATH-OF-MIRELO SOURCE-DIR}
source_dir=${2:?usage: held_hotkey_test.sh PATH-OF-MIRELO SOURCE-DIR}
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
fresh_session held-hotkey

install_tiny_model "$source_dir"
store_eula_acceptance "$source_dir"
start_target_field "Dictation target"
start_mirelo "$binary"
xset r on
espeak-ng -w "$work/words.wav" "hello world, this is a dictation test"
sox "$work/words.wav" "$work/speech.wav" pad 0 1
xdotool windowfocus --sync "$target"

# As start_recording, with the key kept down: a press before the model is loaded only shows the
# "model not ready" toast, and the next press tries again.
held_start() {
  local until=$((SECONDS + 10)) w h
  xdotool keydown grave
  while ((SECONDS < until)); do
    recording && return 0
    sleep 0.1
  done
  xdotool keyup grave
  read -r _ _ _ w h <<<"$(main_window)"
  [ "${w:-}" = 340 ] && [ "${h:-}" = 96 ] && return 1
  fail "the held hotkey did not start a recording"
}
wait_for 90 "the held hotkey did not start a recording" held_start
paplay --device=mirelo_test_sink --latency-msec=200 "$work/speech.wav"  # 3.5 s, the key held
recording || fail "the recording did not last while the key was held"
xdotool keyup grave
xdotool key grave
wait_typed
[ "$typed" = "hello world " ] || fail "the target field holds \"$typed\", not one transcript"
hint_shown() {
  local w h
  read -r _ _ _ w h <<<"$(main_window)"
  [ "${w:-}" = 340 ] && [ "${h:-}" = 96 ]
}
wait_for 60 "no hint after the held hotkey's recording" hint_shown
echo "a held hotkey made one recording, then the hold hint"
