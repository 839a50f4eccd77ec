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

# The model where the program looks for it, and an acceptance of the agreement it embeds.
model=$HOME/Library/Caches/parakeet-models/parakeet-tdt-0.6b-v3
mkdir -p "$model"
cp "$source_dir"/backend/tests/fixtures/tiny-model/{encoder,decoder,joiner}.int8.onnx \
  "$source_dir"/backend/tests/fixtures/tiny-model/tokens.txt "$model/"
accept_agreement "$source_dir"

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
target=""
for _ in $(seq 100); do
  target=$(xdotool search --onlyvisible --name '^Dictation target$' 2>/dev/null | head -n 1) && [ -n "$target" ] && break
  sleep 0.1
done
[ -n "$target" ] || fail "the target window did not appear"

"$binary" >"$work/mirelo.log" 2>&1 &
app=$!
pids+=("$app")
log=$XDG_STATE_HOME/com.mirelo.app/Mirelo.log
wait_for_page "$app" "$log"
sleep 1.5  # the page loads the model once it knows the agreement is accepted

espeak-ng -w "$work/speech.wav" "hello world, this is a dictation test"
xdotool windowfocus --sync "$target"
xdotool key grave
sleep 0.5
paplay --device=mirelo_test_sink --latency-msec=200 "$work/speech.wav"
sleep 0.3
xdotool key grave

typed=""
for _ in $(seq 150); do
  typed=$(cat "$work/typed.txt" 2>/dev/null || true)
  [ -n "$typed" ] && break
  sleep 0.1
done
[ "$typed" = "hello world " ] || fail "the target field holds \"$typed\", not the transcript"
grep -q "\[transcribe\]" "$log" || fail "no transcription was logged"
echo "dictated into the focused application: \"$typed\""

# The hotkey held instead of tapped, past the long-press bar, while the server repeats it: one
# recording goes on; the next tap ends it, the transcript lands, and the tap-don't-hold hint follows
# in the toast window.
wait_for_size "$app" 96 96 100
xset r on
xdotool keydown grave
paplay --device=mirelo_test_sink --latency-msec=200 "$work/speech.wav"
sleep 1.2  # together with the speech, a hold of more than 3 s
xdotool keyup grave
xdotool key grave
for _ in $(seq 150); do
  typed=$(cat "$work/typed.txt" 2>/dev/null || true)
  [ "$typed" != "hello world " ] && break
  sleep 0.1
done
[ "$typed" = "hello world hello world " ] || fail "after the hold the target field holds \"$typed\""
wait_for_size "$app" 340 96 100
echo "a held hotkey made one recording and then the hold hint"
