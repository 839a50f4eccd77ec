#!/usr/bin/env bash
# One whole dictation in the real program: with the agreement accepted and the tiny model in place,
# the hotkey starts a recording from the virtual microphone, speech is played into it, the hotkey
# stops it, and the transcript lands in the text field of another application that has the focus.
# Needs the services of scripts/ci-services (X server, session bus with a keyring, PulseAudio with
# the virtual microphone); everything of the program's own starts fresh in a private home.
set -euo pipefail
binary=${1:?usage: dictation_test.sh PATH-OF-MIRELO SOURCE-DIR}
source_dir=${2:?usage: dictation_test.sh PATH-OF-MIRELO SOURCE-DIR}
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

# shellcheck source=fresh_session.sh
source "$(dirname "$0")/fresh_session.sh"
fresh_session dictation
logs+=("$HOME/.local/state/com.mirelo.app/Mirelo.log" "$work/target.log")
on_exit+=("secret-tool clear service Mirelo account eula_acceptance 2>/dev/null")

# The model where the program looks for it, and an acceptance of the agreement it embeds.
model=$HOME/Library/Caches/parakeet-models/parakeet-tdt-0.6b-v3
mkdir -p "$model"
cp "$source_dir"/backend/tests/fixtures/tiny-model/{encoder,decoder,joiner}.int8.onnx \
  "$source_dir"/backend/tests/fixtures/tiny-model/tokens.txt "$model/"
hash=$(sha256sum "$source_dir/backend/resources/eula.md" | cut -d' ' -f1)
printf '{"hash":"%s","accepted_at_unix":0,"app_version":"2.4.0"}' "$hash" |
  secret-tool store --label="Mirelo" service Mirelo account eula_acceptance || fail "cannot store the acceptance"

# The application the user dictates into: one text field that writes its text out on every change.
/usr/bin/python3 - "$work/typed.txt" >"$work/target.log" 2>&1 <<'PY' &
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
out = sys.argv[1]
window = Gtk.Window(title="Dictation target")
entry = Gtk.Entry()
def changed(field):
    with open(out, "w") as f:
        f.write(field.get_text())
entry.connect("changed", changed)
window.add(entry)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
PY
pids+=($!)
target_window() {
  target=$(xdotool search --onlyvisible --name '^Dictation target$' 2>/dev/null | head -n 1)
  [ -n "$target" ]
}
wait_for 60 "the target window did not appear" target_window

"$binary" >"$work/mirelo.log" 2>&1 &
app=$!
pids+=("$app")
log=$XDG_STATE_HOME/com.mirelo.app/Mirelo.log
page_ready() {
  kill -0 "$app" 2>/dev/null || fail "the program exited"
  grep -q "page ready" "$log" 2>/dev/null
}
wait_for 60 "the page did not come up" page_ready

# Speech with a second of silence after it: once the player has played it all, the speech itself
# has passed through the microphone's pipeline.
espeak-ng -w "$work/words.wav" "hello world, this is a dictation test"
sox "$work/words.wav" "$work/speech.wav" pad 0 1
xdotool windowfocus --sync "$target"

# Whether the program records: its stream on the microphone runs (not corked).
recording() {
  pactl list source-outputs 2>/dev/null | awk -v pid="$app" '
    /^Source Output #/ { corked = "" }
    /^[ \t]*Corked: / { corked = $2 }
    /application\.process\.id = / { gsub(/"/, "", $3); if ($3 == pid && corked == "no") found = 1 }
    END { exit !found }'
}
# The page loads the model once it knows the agreement is accepted; a press before that only
# shows the "model not ready" toast (the window at 340x96), and the next press tries again. A
# press that starts a recording turns the window into the pill at once; its stream follows.
toast_shown() {
  local w h
  read -r _ _ _ w h <<<"$(main_window)"
  [ "${w:-}" = 340 ] && [ "${h:-}" = 96 ]
}
start_recording() {
  local until=$((SECONDS + 10))
  xdotool key grave
  while ((SECONDS < until)); do
    recording && return 0
    sleep 0.1
  done
  toast_shown && return 1
  wait_for 60 "the hotkey did not start a recording" recording
}
wait_for 90 "the hotkey did not start a recording" start_recording
paplay --device=mirelo_test_sink --latency-msec=200 "$work/speech.wav"
xdotool key grave

typed() {
  typed=$(cat "$work/typed.txt" 2>/dev/null || true)
  [ -n "$typed" ]
}
wait_for 60 "nothing was typed into the target field" typed
[ "$typed" = "hello world " ] || fail "the target field holds \"$typed\", not the transcript"
grep -q "\[transcribe\]" "$log" || fail "no transcription was logged"
echo "dictated into the focused application: \"$typed\""
