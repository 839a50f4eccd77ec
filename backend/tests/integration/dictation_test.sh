#!/usr/bin/env bash
# One whole dictation in the real program: with the agreement accepted and the tiny model in place,
# the hotkey starts a recording from the virtual microphone, speech is played into it, the hotkey
# stops it, and the transcript lands in the text field of another application that has the focus.
# A second dictation right after it lands the same way: the first leaves nothing behind that
# keeps the next from starting.
# Needs the services of scripts/ci-services (X server, session bus with a keyring, PulseAudio with
# the virtual microphone); everything of the program's own starts fresh in a private home.
set -euo pipefail
binary=${1:?usage: dictation_test.sh PATH-OF-MIRELO SOURCE-DIR}
source_dir=${2:?usage: dictation_test.sh PATH-OF-MIRELO SOURCE-DIR}
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
fresh_session dictation

install_tiny_model "$source_dir"
store_eula_acceptance "$source_dir"
start_target_field "Dictation target"
start_mirelo "$binary"
dictate_speech
wait_typed
[ "$typed" = "hello world " ] || fail "the target field holds \"$typed\", not the transcript"
grep -q "\[transcribe\]" "$log" || fail "no transcription was logged"

dictate_speech
both_typed() {
  typed=$(cat "$work/typed.txt" 2>/dev/null || true)
  [ "$typed" = "hello world hello world " ]
}
wait_for 60 "the second dictation was not typed (the field holds \"$typed\")" both_typed
echo "dictated twice into the focused application: \"$typed\""
