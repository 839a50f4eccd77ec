# Sourced after fresh_session.sh by the tests that dictate through the real program: the steps of
# one whole dictation, shared so that every such test does them the same way.
#   install_tiny_model SOURCE-DIR     the tiny model where the program looks for it
#   store_eula_acceptance SOURCE-DIR  an acceptance of the agreement the program embeds
#   start_target_field TITLE          the application the user dictates into: one text field that
#                                     writes its text to "$work/typed.txt" on every change, and adds
#                                     the monotonic time and the text to "$work/typed.txt.times";
#                                     sets `target`
#   start_mirelo BINARY               the program, waited for until its page is ready; sets `app`, `log`
#   colour_pixels CONDITION           counts the main window's pixels of a colour
#   pill_idle                         the pill shows no cycle: neither recording nor processing
#   dictate_sound FILE [LATENCY-MS]   once the pill is idle: hotkey, FILE into the virtual microphone,
#                                     hotkey
#   dictate_speech                    dictate_sound with spoken words
#   wait_typed                        waits for the field to change; sets `typed`
#   settings_open                     the settings panel is the main window (340x840)
#   download_button_shown             the panel shows its "Download Model" button; sets `button`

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
import sys, time
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
out = sys.argv[1]
window = Gtk.Window(title=sys.argv[2])
entry = Gtk.Entry()
def changed(field):
    with open(out, "w") as f:
        f.write(field.get_text())
    with open(out + ".times", "a") as f:
        f.write("%.6f %s\n" % (time.monotonic(), field.get_text()))
entry.connect("changed", changed)
window.add(entry)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
PY
  pids+=($!)
  target_window() {
    target=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
    [ -n "$target" ]
  }
  wait_for 60 "the target window did not appear" target_window "$1"
}

start_mirelo() {
  "$1" >"$work/mirelo.log" 2>&1 &
  app=$!
  pids+=("$app")
  log=$XDG_STATE_HOME/com.mirelo.app/Mirelo.log
  logs+=("$log")
  page_ready() {
    kill -0 "$app" 2>/dev/null || fail "the program exited"
    grep -q "page ready" "$log" 2>/dev/null
  }
  wait_for 60 "the page did not come up" page_ready
}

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
start_recording() {
  local until=$((SECONDS + 10)) w h
  xdotool key grave
  while ((SECONDS < until)); do
    recording && return 0
    sleep 0.1
  done
  read -r _ _ _ w h <<<"$(main_window)"
  [ "${w:-}" = 340 ] && [ "${h:-}" = 96 ] && return 1
  wait_for 60 "the hotkey did not start a recording" recording
}

# colour_pixels CONDITION: how many pixels of the main window meet CONDITION, a Python expression
# in r, g and b (0 to 255); fails when there is no main window.
colour_pixels() {
  local wx wy ww wh
  read -r _ wx wy ww wh <<<"$(main_window)"
  [ -n "${wh:-}" ] || return 1
  /usr/bin/python3 - "$wx" "$wy" "$ww" "$wh" "$1" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, w, h = (int(v) for v in sys.argv[1:5])
meets = eval("lambda r, g, b: " + sys.argv[5])
shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
data, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
print(sum(1 for row in range(shot.get_height()) for col in range(shot.get_width())
          if meets(*data[row * stride + col * n:row * stride + col * n + 3])))
PY
}

# The pill as the user sees it: red while it records, violet while it transcribes and pastes. A
# press in between does nothing, so the next dictation waits for neither colour to be left: the
# text lands in the field a moment before the paste cycle ends.
pill_idle() {
  [ "$(colour_pixels '(r > 180 and r - g > 120 and r - b > 100) or (b > 180 and b - g > 120 and r > 80)')" = 0 ]
}

# The sound ends in silence, so that once the player has played it all, what matters in it has
# passed through the microphone's pipeline.
dictate_sound() {
  xdotool windowfocus --sync "$target"
  wait_for 60 "the pill did not come back from its last cycle" pill_idle
  wait_for 90 "the hotkey did not start a recording" start_recording
  paplay --device=mirelo_test_sink --latency-msec="${2:-200}" "$1"
  xdotool key grave
}

dictate_speech() {
  espeak-ng -w "$work/words.wav" "hello world, this is a dictation test"
  sox "$work/words.wav" "$work/speech.wav" pad 0 1
  dictate_sound "$work/speech.wav"
}

wait_typed() {
  field_changed() {
    typed=$(cat "$work/typed.txt" 2>/dev/null || true)
    [ -n "$typed" ]
  }
  wait_for 60 "nothing was typed into the target field" field_changed
}

settings_open() {
  local geometry w h
  kill -0 "$app" 2>/dev/null || fail "the program exited"
  geometry=$(main_window)
  [ -n "$geometry" ] || return 1
  read -r _ _ _ w h <<<"$geometry"
  [ "$w" = 340 ] && [ "$h" = 840 ]
}
# "Download Model" as the user sees it: without a model the panel's one blue button (its progress
# bar is a thin line, the loading panel has none): a band of at least 16 rows that each hold 60 or
# more blue pixels. Sets `button` to the screen spot of its middle.
download_button_shown() {
  local wx wy ww wh
  settings_open || return 1
  read -r _ wx wy ww wh <<<"$(main_window)"
  button=$(/usr/bin/python3 - "$wx" "$wy" "$ww" "$wh" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, w, h = (int(v) for v in sys.argv[1:5])
shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
data, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
band = []
for row in range(shot.get_height()):
    line = data[row * stride:row * stride + shot.get_width() * n]
    blue = [c for c in range(shot.get_width())
            if line[c * n + 2] > 180 and line[c * n + 2] - line[c * n] > 120 and line[c * n + 2] - line[c * n + 1] > 60]
    if len(blue) >= 60:
        band.append((row, blue[0], blue[-1]))
    elif len(band) >= 16:
        break
    else:
        band = []
if len(band) < 16:
    sys.exit(1)
left, right = min(b[1] for b in band), max(b[2] for b in band)
print(x + (left + right) // 2, y + (band[0][0] + band[-1][0]) // 2)
PY
) && [ -n "$button" ]
}
