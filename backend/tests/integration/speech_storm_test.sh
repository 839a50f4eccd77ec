#!/usr/bin/env bash
# The speech processes of the program meet what memory pressure and a stuck machine do to them,
# and the next dictation still lands in the focused application with nothing done by the user.
#   storm          every speech process of the program is killed every 50 ms (as the kernel's
#                  out-of-memory killer does under pressure) until the killing has ended a load of
#                  the model again; a dictation then pastes its text within the longest wait
#                  between two loads (60 s) and the time the dictation itself takes.
#   stopped-spare  the waiting spare process is stopped (SIGSTOP) and the recognizer's process
#                  killed: the load that follows does not wait on the stopped process.
# Either way no ended speech process is left unreaped. Needs the services of scripts/ci-services.
set -euo pipefail
binary=${1:?usage: speech_storm_test.sh PATH-OF-MIRELO SOURCE-DIR storm|stopped-spare}
source_dir=${2:?usage: speech_storm_test.sh PATH-OF-MIRELO SOURCE-DIR storm|stopped-spare}
case=${3:?usage: speech_storm_test.sh PATH-OF-MIRELO SOURCE-DIR storm|stopped-spare}
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
fresh_session "speech-$case"

install_tiny_model "$source_dir"
store_eula_acceptance "$source_dir"
start_target_field "Storm target"
start_mirelo "$binary"
dictate_speech
wait_typed
[ "$typed" = "hello world " ] || fail "the first dictation typed \"$typed\""

speech_children() { pgrep -P "$app" -x mirelo-speech || true; }
load_ended() { grep -q "\[engine\] model load failed" "$log"; }
case $case in
  storm)
    started=$SECONDS
    until load_ended && ((SECONDS - started >= 3)); do
      ((SECONDS - started < 60)) || fail "the storm ended no load of the model again"
      for pid in $(speech_children); do kill -KILL "$pid" 2>/dev/null || true; done
      sleep 0.05
    done
    storm_end=$SECONDS
    echo "storm of $((storm_end - started)) s: $(grep -c "\[engine\] model load failed" "$log") loads ended"
    if grep "\[engine\] model load failed" "$log" | grep -v "model load task failed: the speech process was ended by signal 9"; then
      fail "a load ended by the storm read as something else"
    fi
    ;;
  stopped-spare)
    two_processes() { [ "$(speech_children | wc -l)" = 2 ]; }
    wait_for 60 "the program did not start its spare speech process" two_processes
    # The recognizer's process is the oldest: the spare is started after each load.
    spare=$(pgrep -n -P "$app" -x mirelo-speech)
    holder=$(pgrep -o -P "$app" -x mirelo-speech)
    kill -STOP "$spare"
    kill -KILL "$holder"
    storm_end=$SECONDS
    ;;
  *) fail "unknown case $case" ;;
esac

dictate_speech
both_typed() {
  typed=$(cat "$work/typed.txt" 2>/dev/null || true)
  [ "$typed" = "hello world hello world " ]
}
wait_for 90 "the dictation after the speech processes were ended was not typed (the field holds \"$typed\")" both_typed
((SECONDS - storm_end <= 90)) || fail "the dictation was typed only $((SECONDS - storm_end)) s after the storm"

if [ "$case" = stopped-spare ]; then
  ! kill -0 "$spare" 2>/dev/null || fail "the stopped spare process $spare was left in place"
  grep -q "\[engine\] the waiting speech process did not take the load" "$log" || fail "the stopped spare was not replaced"
fi
all_reaped() { ! ps -o stat= --ppid "$app" | grep -q '^Z'; }
wait_for 30 "an ended speech process of the program was left unreaped" all_reaped
echo "dictated after the $case: \"$typed\" $((SECONDS - storm_end)) s after it"
