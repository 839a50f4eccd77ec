#!/usr/bin/env bash
# The main window on a small desktop with a window manager, as a new user meets it: a 1024x768
# screen under openbox with a panel at the bottom (trayer, which also hosts the tray icon).
#   small-screen: the licence gate fits the work area, so its buttons can be reached and "I Agree"
#     stores the record; the window carries the product's icon; a close from the window manager
#     (Alt+F4, or a close request) ends like the panel's own Close: the pill is back, the next
#     hotkey press reaches the recording cycle and a single tray click opens the settings again.
#   no-compositor: the pill keeps the shape of what it draws when no compositing manager runs
#     (the desktop shows around it, not a black square), and follows a compositor coming and going.
#   agree-shows-pill: scrolling the gate to its end and clicking "I Agree" puts the idle pill on
#     screen at once, at its corner of the work area, above another application's window.
#   keyboard-gate: the gate has the keyboard from the start: keys alone read the agreement to its
#     end and reach "I Agree"; a browser's reload and history keys leave the page as it is.
#   no-context-menu: a right-click on the pill, the settings panel or the gate opens no menu: no
#     window is mapped, and the next press of the hotkey is the page's as usual.
#   window-state: on every start the pill is above other windows and out of the taskbar and pager
#     (its _NET_WM_STATE), from its first appearance on.
# Uses the session bus and keyring of scripts/ci-services; the X server, window manager and panel
# are its own. MIRELO_SCREENSHOT_DIR, when set, receives screenshots of what was checked.
set -euo pipefail
usage="usage: desktop_window_test.sh PATH-OF-MIRELO SOURCE-DIR CASE (see above)"
binary=${1:?$usage}
source_dir=${2:?$usage}
case_name=${3:?$usage}
: "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}"

# shellcheck source=fresh_session.sh
source "$(dirname "$0")/fresh_session.sh"
fresh_session "desktop-$case_name"
logs+=("$XDG_STATE_HOME/com.mirelo.app/Mirelo.log" "$work/openbox.log")
on_exit+=("secret-tool clear service Mirelo account eula_acceptance 2>/dev/null")
secret-tool clear service Mirelo account eula_acceptance 2>/dev/null || true

# A white root window: whatever the program leaves unpainted is seen against it, not against black.
own_desktop 1024x768 -wr
trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true --SetPartialStrut true \
  >"$work/trayer.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do xprop -root _NET_WORKAREA 2>/dev/null | grep -q ' 744' && break; sleep 0.05; done
xprop -root _NET_WORKAREA | grep -q '= 0, 0, 1024, 744' || fail "no work area above the panel: $(xprop -root _NET_WORKAREA)"
work_bottom=744

# Waits until the main window is visible at one of the sizes given ("WxH"; the last argument says
# what is awaited); sets win x y w h.
await_window() {
  local what=${*: -1} sizes=("${@:1:$#-1}") geometry="" size
  for _ in $(seq 300); do
    kill -0 "$app" 2>/dev/null || fail "the program exited"
    geometry=$(main_window)
    if [ -n "$geometry" ]; then
      read -r win x y w h <<<"$geometry"
      for size in "${sizes[@]}"; do [ "${w}x${h}" = "$size" ] && return 0; done
    fi
    sleep 0.05
  done
  fail "$what: the main window did not become ${sizes[*]} (last: ${geometry:-none})"
}

# Pixels of the screen as the user sees them: "R G B" for each "x,y" given.
pixels() {
  /usr/bin/python3 - "$@" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
data, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
for spot in sys.argv[1:]:
    x, y = (int(v) for v in spot.split(","))
    at = y * stride + x * n
    print(data[at], data[at + 1], data[at + 2])
PY
}

screenshot() {
  [ -n "${MIRELO_SCREENSHOT_DIR:-}" ] || return 0
  mkdir -p "$MIRELO_SCREENSHOT_DIR"
  /usr/bin/python3 - "$MIRELO_SCREENSHOT_DIR/$1.png" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], "png", [], [])
PY
}

record() { secret-tool lookup service Mirelo account eula_acceptance 2>/dev/null || true; }

store_acceptance() {
  local hash
  hash=$(sha256sum "$source_dir/backend/resources/eula.md" | cut -d' ' -f1)
  printf '{"hash":"%s","accepted_at_unix":0,"app_version":"2.4.0"}' "$hash" |
    secret-tool store --label="Mirelo" service Mirelo account eula_acceptance || fail "cannot store the acceptance"
}

# The pill's corner of this screen's work area.
pill_x=$((1024 - 96 - 24))
pill_y=$((work_bottom - 96 - 24))

# Whether the window's state, as the window manager keeps it, holds what the pill needs.
wm_state_ok() {
  local state
  state=$(xprop -id "$win" _NET_WM_STATE 2>&1)
  for atom in _NET_WM_STATE_ABOVE _NET_WM_STATE_SKIP_TASKBAR _NET_WM_STATE_SKIP_PAGER; do
    [[ "$state" == *"$atom"* ]] || { echo "the window's state lacks $atom: $state"; return 1; }
  done
}

# Menus on screen: mapped top-level windows of a menu's type (WebKit's context menu is one).
open_menus() {
  local id
  for id in $(xwininfo -root -children 2>/dev/null | awk '/^ +0x[0-9a-f]+ / {print $1}'); do
    if xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q 'MENU' &&
      xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      echo "$id"
    fi
  done
}

# Another application's window: a plain top-level window at x,y of w by h, titled "Other".
start_other_window() {
  /usr/bin/python3 - "$@" >"$work/other.log" 2>&1 <<'PY' &
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
x, y, w, h = (int(v) for v in sys.argv[1:5])
window = Gtk.Window(title="Other")
window.set_default_size(w, h)
window.move(x, y)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
PY
  pids+=($!)
  logs+=("$work/other.log")
  other=""
  for _ in $(seq 300); do
    other=$(xdotool search --onlyvisible --name '^Other$' 2>/dev/null | head -n 1 || true)
    [ -n "$other" ] && break
    sleep 0.05
  done
  [ -n "$other" ] || fail "the other application's window did not appear"
}

# Whether the window manager stacks the main window above the other application's window.
stacked_above_other() {
  local order
  order=$(xprop -root _NET_CLIENT_LIST_STACKING | tr -d ',' | awk '{for (i = 5; i <= NF; i++) print $i}')
  local mine theirs i=0 id
  for id in $order; do
    i=$((i + 1))
    (( id == win )) && mine=$i
    (( id == other )) && theirs=$i
  done
  [ -n "${mine:-}" ] && [ -n "${theirs:-}" ] && ((mine > theirs)) ||
    { echo "the window is not stacked above the other application's (stacking: $order)"; return 1; }
}

# Scrolls the gate to its end with the wheel and clicks "I Agree" until the record is stored.
agree_with_the_mouse() {
  local agree_x=$((x + w - 56)) agree_y=$((y + h - 30)) stored=""
  ((agree_y < work_bottom)) || fail "I Agree is below the work area"
  xdotool mousemove --sync $((x + w / 2)) $((y + h / 2))
  for _ in $(seq 12); do xdotool click --repeat 25 --delay 5 5; done
  for _ in $(seq 100); do
    xdotool mousemove --sync "$agree_x" "$agree_y" click 1
    stored=$(record)
    [ -n "$stored" ] && break
    sleep 0.2
  done
  [ -n "$stored" ] || fail "I Agree could not be reached"
}

start_program() {
  "$binary" >"$work/mirelo.log" 2>&1 &
  app=$!
  pids+=("$app")
}

# A click on the tray icon, which trayer lays out in the panel.
click_tray() {
  local icon
  icon=$(xdotool search --onlyvisible --name '^Mirelo - Voice Dictation$' 2>/dev/null | head -n 1)
  [ -n "$icon" ] || fail "no tray icon"
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
}

small_screen() {
  start_program
  # The gate asks for the settings panel, 840 px tall: on this screen it is the work area's height.
  await_window "340x$work_bottom" "the licence gate"
  [ "$x" -eq $((1024 - 340 - 24)) ] && [ "$y" -eq 0 ] || fail "the gate is at $x,$y, not at the work area's top"
  screenshot gate-1024x768-openbox
  xprop -id "$win" _NET_WM_ICON | grep -q 'Icon (32 x 32)' || fail "the window has no 32x32 icon"

  # "I Agree" sits at the right end of the footer; it counts only once the text was read.
  agree_with_the_mouse

  # The tray brings the settings. Alt+F4 on the panel: the page closes it as its Close button does.
  click_tray
  await_window "340x$work_bottom" "the settings panel"
  xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4
  await_window 96x96 "the pill after Alt+F4"

  # The next press records (here: the toast that no model is loaded), it does not bring back Settings.
  xdotool key grave
  await_window 340x96 "the toast of a hotkey press"
  # One click on the tray opens the settings again.
  click_tray
  await_window "340x$work_bottom" "the settings panel after one tray click"

  # A close request of a window manager tool (WM_DELETE_WINDOW through the window manager).
  # The toast may have run its course meanwhile; either way the panel is closed.
  wmctrl -i -c "$win"
  await_window 340x96 96x96 "the toast or the pill, after the close request"
  echo "small screen: the gate fits, I Agree stored the record, window-manager closes act as Close"
}

# The pixels in the window's corners (outside the round pill) against the desktop beside it, and
# one inside the pill; one look at the screen for all of them.
check_pill_pixels() {
  local what=$1 seen beside inside corner
  mapfile -t seen < <(pixels "$((x - 30)),$((y + 48))" "$((x + 30)),$((y + 48))" "$((x + 4)),$((y + 4))" \
    "$((x + w - 5)),$((y + 4))" "$((x + 4)),$((y + h - 5))" "$((x + w - 5)),$((y + h - 5))")
  beside=${seen[0]} inside=${seen[1]}
  [ -n "$beside" ] && [ "$inside" != "$beside" ] || { echo "$what: the pill is not drawn ($inside)"; return 1; }
  for corner in "${seen[@]:2}"; do
    [ "$corner" = "$beside" ] ||
      { echo "$what: a corner shows $corner, the desktop beside the window is $beside"; return 1; }
  done
}

# Waits up to 20 s for a check to pass; fails with its last word.
await_check() {
  local deadline=$((SECONDS + 20)) said
  until said=$("$@"); do
    ((SECONDS < deadline)) || fail "$said"
    sleep 0.1
  done
}
await_pixels() { await_check check_pill_pixels "$1"; }

bounding_shaped() { ! xwininfo -shape -id "$win" | grep -q 'No window shape defined'; }

shape_is() {
  local want=$1 what=$2
  if bounding_shaped; then [ "$want" = yes ]; else [ "$want" = no ]; fi ||
    { echo "$what: the window is not as expected (shaped wanted: $want)"; return 1; }
}
await_shaped() { await_check shape_is "$1" "$2"; }

composited() {
  /usr/bin/python3 -c 'import gi, sys
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
sys.exit(0 if Gdk.Screen.get_default().is_composited() else 1)'
}

no_compositor() {
  store_acceptance
  composited && fail "a compositor runs already"
  start_program
  await_window 96x96 "the pill"
  await_pixels "without a compositor"
  await_shaped yes "without a compositor"
  screenshot pill-without-compositor

  xcompmgr >"$work/xcompmgr.log" 2>&1 &
  local compositor=$!
  pids+=("$compositor")
  for _ in $(seq 100); do composited && break; sleep 0.05; done
  composited || fail "xcompmgr did not take over"
  await_shaped no "with a compositor"
  await_pixels "with a compositor"
  screenshot pill-with-compositor

  kill "$compositor"
  wait "$compositor" 2>/dev/null || true
  await_shaped yes "after the compositor left"
  await_pixels "after the compositor left"
  echo "no compositor: the pill has its own shape, and none while a compositor runs"
}

agree_shows_pill() {
  start_program
  await_window "340x$work_bottom" "the licence gate"
  agree_with_the_mouse
  local agreed_at=$EPOCHREALTIME
  await_window 96x96 "the pill after I Agree"
  echo "the pill was on screen $(echo "$EPOCHREALTIME - $agreed_at" | bc) s after the record was stored"
  [ "$x" -eq "$pill_x" ] && [ "$y" -eq "$pill_y" ] || fail "the pill is at $x,$y, not at $pill_x,$pill_y"
  await_check wm_state_ok
  await_pixels "the pill after I Agree"
  screenshot pill-after-agree
  # Another application opens over the pill's corner, raised and focused as a new window is.
  start_other_window $((pill_x - 100)) $((pill_y - 100)) 300 300
  await_check stacked_above_other
  await_pixels "the pill over another window"
  screenshot pill-over-other-window
  echo "agree shows pill: the idle pill is on screen in its corner, above other windows"
}

# The colour of the "I Agree" button's middle ("R G B").
agree_colour() { pixels "$((x + w - 56)),$((y + h - 30))"; }

keyboard_gate() {
  # The application the program was started from has the focus, as a terminal or launcher would.
  start_other_window 50 50 300 300
  xdotool windowactivate --sync "$other"
  start_program
  await_window "340x$work_bottom" "the licence gate"
  screenshot gate-keyboard-start
  local dim lit
  dim=$(agree_colour)
  # Nothing is clicked: the keys go wherever the desktop sends them.
  xdotool key Page_Down Page_Down End
  lit_up() { lit=$(agree_colour); [ "$lit" != "$dim" ] || { echo "I Agree stays dimmed ($dim): the keys did not scroll the agreement"; return 1; }; }
  await_check lit_up
  screenshot gate-keyboard-read
  # A browser's reload and history keys; the page stays as it is (a reload would start it afresh,
  # with the agreement unread and "I Agree" dimmed again).
  xdotool key F5 ctrl+r ctrl+shift+r shift+F5 alt+Left alt+Right alt+Home BackSpace XF86Reload XF86Back
  # From the agreement, Tab reaches "Quit", then "I Agree".
  xdotool key Tab Tab Return
  local stored=""
  for _ in $(seq 200); do
    stored=$(record)
    [ -n "$stored" ] && break
    kill -0 "$app" 2>/dev/null || fail "the program exited: the keys reached Quit, not I Agree"
    sleep 0.1
  done
  [ -n "$stored" ] || fail "the keys did not reach I Agree"
  await_window 96x96 "the pill after I Agree"
  echo "keyboard gate: the keys alone read the agreement and reached I Agree"
}

# Waits up to 20 s until a check passes, failing at once when a menu is on screen: the check is
# something the program does after it has handled the right-click before it, so a menu would be
# open by then.
await_without_menu() {
  local what=$1 deadline=$((SECONDS + 20)) menus said
  shift
  until said=$("$@"); do
    menus=$(open_menus)
    [ -z "$menus" ] || { screenshot "menu-on-$what"; fail "a right-click on $what opened a menu (window $menus)"; }
    ((SECONDS < deadline)) || fail "$what: $said"
    sleep 0.1
  done
  menus=$(open_menus)
  [ -z "$menus" ] || { screenshot "menu-on-$what"; fail "a right-click on $what opened a menu (window $menus)"; }
}

# The main window's size is "WxH".
main_window_is() {
  local geometry
  geometry=$(main_window)
  read -r win x y w h <<<"$geometry"
  [ "${w:-}x${h:-}" = "$1" ] || { echo "the main window is not $1 (${geometry:-none})"; return 1; }
}

no_context_menu() {
  start_program
  await_window "340x$work_bottom" "the licence gate"
  # The gate, over the agreement's text. The wheel then scrolls the text to its end, which lights
  # up "I Agree" (a menu would take the wheel).
  local dim
  dim=$(agree_colour)
  xdotool mousemove --sync $((x + w / 2)) $((y + h / 3)) click 3
  scrolled_to_end() {
    xdotool click --repeat 25 --delay 5 5
    [ "$(agree_colour)" != "$dim" ] || { echo "I Agree stays dimmed"; return 1; }
  }
  await_without_menu "the gate" scrolled_to_end
  agree_with_the_mouse
  await_window 96x96 "the pill after I Agree"
  # The pill: no menu, and no drag starts; the hotkey's toast (no model here) follows.
  xdotool mousemove --sync $((x + 48)) $((y + 48)) click 3
  xdotool key grave
  await_without_menu "the pill" main_window_is 340x96
  await_window 96x96 "the pill after the toast"
  [ "$x" -eq "$pill_x" ] && [ "$y" -eq "$pill_y" ] || fail "the right-click moved the pill to $x,$y"
  # The settings panel, over its text; a second launch of the program (which toggles the panel,
  # and leaves the pointer alone) closes it again.
  click_tray
  await_window "340x$work_bottom" "the settings panel"
  xdotool mousemove --sync $((x + w / 2)) $((y + 60)) click 3
  "$binary" >"$work/second.log" 2>&1 || fail "the second launch failed"
  await_without_menu "the settings panel" main_window_is 96x96
  echo "no context menu: right-clicks on the gate, the pill and the panel open no menu"
}

# The window's state is checked on each appearance: a start maps the window three times (at its
# creation, for setup's placement and for the page's mode), and every change of mode hides and
# shows it again; a second launch of the program toggles the settings panel without the pointer.
await_wm_state() {
  local what=$1 deadline=$((SECONDS + 20)) said
  until said=$(wm_state_ok); do
    ((SECONDS < deadline)) || fail "$what: $said"
    sleep 0.1
  done
}

window_state() {
  store_acceptance
  local round toggle checks=0
  for round in $(seq "${MIRELO_WINDOW_STATE_ROUNDS:-6}"); do
    start_program
    await_window 96x96 "the pill, start $round"
    await_wm_state "start $round, the pill"
    # The page listens once its toast answers the hotkey (no model here); a press that came before
    # it listened is repeated.
    for _ in $(seq 40); do
      xdotool key grave
      for _ in $(seq 10); do main_window_is 340x96 >/dev/null && break 2; sleep 0.1; done
    done
    await_window 340x96 "start $round, the toast"
    await_wm_state "start $round, the toast"
    checks=$((checks + 2))
    for toggle in 1 2 3; do
      "$binary" >"$work/second.log" 2>&1 || fail "the second launch failed"
      await_window "340x$work_bottom" "start $round, the settings panel $toggle"
      await_wm_state "start $round, the settings panel $toggle"
      "$binary" >"$work/second.log" 2>&1 || fail "the second launch failed"
      # The toast, while it lasts, else the pill.
      await_window 340x96 96x96 "start $round, the toast or the pill after the panel $toggle"
      await_wm_state "start $round, after the panel $toggle"
      checks=$((checks + 2))
    done
    kill "$app"
    wait "$app" 2>/dev/null || true
    for _ in $(seq 200); do [ -z "$(main_window)" ] && break; sleep 0.05; done
  done
  echo "window state: above, out of the taskbar and the pager at each of $checks appearances in $round starts"
}

case "$case_name" in
  small-screen) small_screen ;;
  no-compositor) no_compositor ;;
  agree-shows-pill) agree_shows_pill ;;
  keyboard-gate) keyboard_gate ;;
  no-context-menu) no_context_menu ;;
  window-state) window_state ;;
  *) fail "unknown case $case_name" ;;
esac
