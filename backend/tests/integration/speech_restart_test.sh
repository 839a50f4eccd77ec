#!/usr/bin/env bash
# The speech process dies between two dictations, killed as the kernel's out-of-memory killer
# would kill it: the program loads the model again into a new process on its own, and the second
# dictation lands in the focused application like the first, with nothing done by the user.
# Needs the services of scripts/ci-services.
set -euo pipefail
binary=${1:?usage: speech_restart_test.sh PATH-OF-MIRELO SOURCE-DIR}
source_dir=${2:?usage: speech_restart_test.sh PATH-OF-MIRELO SOURCE-DIR}
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
fresh_session speech-restart

install_tiny_model "$source_dir"
store_eula_acceptance "$source_dir"
start_target_field "Restart target"
start_mirelo "$binary"
dictate_speech
wait_typed
[ "$typed" = "hello world " ] || fail "the first dictation typed \"$typed\""

# The process that holds the recognizer is the program's oldest speech process: the spare one is
# started after each load has taken the one before.
speech=$(pgrep -o -P "$app" -x mirelo-speech) || fail "the program has no speech process"
kill -KILL "$speech"
lost() { grep -q "\[engine\] recognizer lost: the speech process was ended by signal 9" "$log"; }
wait_for 30 "the program did not notice that its speech process $speech was killed" lost

dictate_speech
both_typed() {
  typed=$(cat "$work/typed.txt" 2>/dev/null || true)
  [ "$typed" = "hello world hello world " ]
}
wait_for 60 "the second dictation was not typed (the field holds \"$typed\")" both_typed
[ "$(grep -c "\[engine\] loading the model again" "$log")" = 1 ] || fail "the model was not loaded again exactly once"
echo "dictated after the speech process was killed: \"$typed\""
