#!/usr/bin/env bash
# A long text without spaces in the real settings window stays inside its card: it wraps, nothing
# of it is drawn in the card's padding at the right, and the panel gets no horizontal scroll bar.
#   hotkey-fallback: a saved hotkey that cannot be registered, 60 characters without a break, is
#     named in the panel's fallback notice.
#   vocabulary-refusal: the vocabulary page's red refusal quotes an 80-character "Write as" text.
# Needs the services of scripts/ci-services (X server, session bus with a keyring); everything of
# the program's own starts fresh in a private home. MIRELO_SCREENSHOT_DIR, when set, receives a
# screenshot of the window that was checked.
set -euo pipefail
usage="usage: settings_long_text_test.sh PATH-OF-MIRELO SOURCE-DIR CASE (see above)"
binary=${1:?$usage}
source_dir=${2:?$usage}
case_name=${3:?$usage}
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
fresh_session "long-text-$case_name"
store_eula_acceptance "$source_dir"

long_word() { printf "$1%.0s" $(seq "$2"); }
# Text colours of the two cases, as Python conditions on r, g and b: yellow-300 and red-400.
yellow_text='r > 200 and g > 170 and b < 110'
red_text='r > 200 and g < 140 and b < 140'

case $case_name in
  hotkey-fallback)
    mkdir -p "$XDG_CONFIG_HOME/com.mirelo.app"
    printf '{"dictationKey": "Ctrl+Shift+%s"}' "$(long_word Q 60)" >"$XDG_CONFIG_HOME/com.mirelo.app/config.json"
    text_colour=$yellow_text
    ;;
  vocabulary-refusal) text_colour=$red_text ;;
  *) fail "$usage" ;;
esac

start_mirelo "$binary"

# A second launch hands over to the running program, which toggles the settings. The page listens
# for that only once it has read the agreement's state, so a launch before then goes unheard.
opened() {
  "$binary" --show >>"$work/mirelo.log" 2>&1 || fail "the second launch failed"
  for _ in $(seq 50); do
    settings_open && return 0
    sleep 0.1
  done
  return 1
}
wait_for 60 "the settings did not open" opened
read -r win x y w _ <<<"$(main_window)"

# text_shown: whether the case's text is drawn: 200 or more pixels of its colour.
text_shown() { (($(colour_pixels "$text_colour") >= 200)); }

if [ "$case_name" = vocabulary-refusal ]; then
  # The "Vocabulary" row of Preferences, 455 px from the top of the panel, opens the page; its
  # "Heard as" and "Write as" fields sit side by side 130 px from the top. Eleven spellings are one
  # too many, so the back end refuses the entry and the page quotes its "Write as" text.
  xdotool windowfocus --sync "$win"
  refused() {
    xdotool mousemove --sync $((x + 100)) $((y + 455)) click 1
    xdotool mousemove --sync $((x + 85)) $((y + 130)) click 1 key ctrl+a type "a,b,c,d,e,f,g,h,i,j,k"
    xdotool mousemove --sync $((x + w - 85)) $((y + 130)) click 1 key ctrl+a type "$(long_word Q 80)"
    xdotool key Return
    for _ in $(seq 30); do
      text_shown && return 0
      sleep 0.1
    done
    return 1
  }
  wait_for 60 "the vocabulary page showed no refusal" refused
else
  wait_for 60 "the panel showed no fallback notice" text_shown
fi

if [ -n "${MIRELO_SCREENSHOT_DIR:-}" ]; then
  mkdir -p "$MIRELO_SCREENSHOT_DIR"
  read -r _ wx wy ww wh <<<"$(main_window)"
  /usr/bin/python3 - "$MIRELO_SCREENSHOT_DIR/long-text-$case_name.png" "$wx" "$wy" "$ww" "$wh" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, w, h = (int(v) for v in sys.argv[2:6])
Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h).savev(sys.argv[1], "png", [], [])
PY
fi

# The card: a 1 px border and 16 px of padding around its content, on zinc-900. Its padding at the
# right (past the 3 px that a focused field's ring takes, and left of where a vertical scroll bar
# would be) and at the bottom (where a horizontal one would be) shows nothing but the card's own
# background; the rounded corners are left out.
read -r _ wx wy ww wh <<<"$(main_window)"
drawn=$(/usr/bin/python3 - "$wx" "$wy" "$ww" "$wh" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, w, h = (int(v) for v in sys.argv[1:5])
shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
data, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
def background(col, row):
    r, g, b = data[row * stride + col * n:row * stride + col * n + 3]
    return abs(r - 24) <= 4 and abs(g - 24) <= 4 and abs(b - 27) <= 4
right = [(c, r) for r in range(16, h - 16) for c in range(w - 13, w - 8) if not background(c, r)]
bottom = [(c, r) for r in range(h - 14, h - 2) for c in range(16, w - 16) if not background(c, r)]
for name, spots in (("right", right), ("bottom", bottom)):
    if spots:
        print(f"{len(spots)} pixels drawn in the padding at the {name}, the first at {spots[0]}")
PY
) || fail "cannot read the window's pixels"
[ -z "$drawn" ] || fail "the text runs out of its card: $drawn"
echo "long text ($case_name): wraps inside its card"
