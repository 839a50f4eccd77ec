# Sourced after fresh_session.sh by the tests that dictate through the real program: the steps of
# one whole dictation, shared so that every such test does them the same way.
#   install_tiny_model SOURCE-DIR     the tiny model where the program looks for it
#   store_eula_acceptance SOURCE-DIR  an acceptance of the agreement the program embeds
#   start_target_field TITLE          the application the user dictates into: one text field that
#                                     writes its text to "$work/typed.txt" on every change; sets `target`
#   start_mirelo BINARY               the program, waited for until its page is ready; sets `app`, `log`
#   dictate_speech                    hotkey, speech into the virtual microphone, hotkey
#   wait_typed                        waits for the field to change; sets `typed`

install_tiny_model() {
  local model=$HOME/Library/Caches/parakeet-models/parakeet-tdt-0.6b-v3
  mkdir -p "$model"
  cp "$1"/backend/tests/fixtures/tiny-model/{encoder,decoder,joiner}.int8.onnx \
    "$1"/backend/tests/fixtures/tiny-model/tokens.txt "$model/"
}

store_eula_acceptance() {
  local hash
  hash=$(sha256sum "$1/backend/resources/eula.md" | cut -d' ' -f1)
  printf '{"hash":"%s","accepted_at_unix":0,"app_version":"2.4.0"}' "$hash" |
    secret-tool store --label="Mirelo" service Mirelo account eula_acceptance || fail "cannot store the acceptance"
  on_exit+=("secret-tool clear service Mirelo account eula_acceptance 2>/dev/null")
}

start_target_field() {
  logs+=("$work/target.log")
  /usr/bin/python3 - "$work/typed.txt" "$1" >"$work/target.log" 2>&1 <<'PY' &
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
out = sys.argv[1]
window = Gtk.Window(title=sys.argv[2])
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
  local _
  for _ in $(seq 100); do
    target=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1) && [ -n "$target" ] && break
    sleep 0.1
  done
  [ -n "$target" ] || fail "the target window did not appear"
}

start_mirelo() {
  "$1" >"$work/mirelo.log" 2>&1 &
  app=$!
  pids+=("$app")
  log=$XDG_STATE_HOME/com.mirelo.app/Mirelo.log
  logs+=("$log")
  local _
  for _ in $(seq 200); do
    grep -q "page ready" "$log" 2>/dev/null && break
    kill -0 "$app" 2>/dev/null || fail "the program exited"
    sleep 0.05
  done
  grep -q "page ready" "$log" 2>/dev/null || fail "the page did not come up"
  sleep 1.5  # the page loads the model once it knows the agreement is accepted
}

dictate_speech() {
  espeak-ng -w "$work/speech.wav" "hello world, this is a dictation test"
  xdotool windowfocus --sync "$target"
  xdotool key grave
  sleep 0.5
  paplay --device=mirelo_test_sink --latency-msec=200 "$work/speech.wav"
  sleep 0.3
  xdotool key grave
}

wait_typed() {
  typed=""
  local _
  for _ in $(seq 200); do
    typed=$(cat "$work/typed.txt" 2>/dev/null || true)
    [ -n "$typed" ] && break
    sleep 0.1
  done
}
