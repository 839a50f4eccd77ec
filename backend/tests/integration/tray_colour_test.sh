#!/usr/bin/env bash
# The tray glyph as the user sees it in the panel, read from the screen:
#   dark-panel: on tint2 as it comes (a black panel) the glyph's pixels are light.
#   light-panel: on trayer tinted white the glyph's pixels are dark.
#   new-panel: when tint2 leaves and a white trayer takes the tray, the light glyph turns dark.
#   host-colour: a tray host that publishes the colour of its icons (_NET_SYSTEM_TRAY_COLORS)
#     gets the glyph in exactly that colour, and again when the host changes it.
# COMPOSITOR is none, xcompmgr or picom: the panel is drawn with or without a compositing manager.
# Uses the session bus and keyring of scripts/ci-services; the X server, window manager, panel and
# compositor are its own. MIRELO_SCREENSHOT_DIR, when set, receives a screenshot of what was checked.
set -euo pipefail
usage="usage: tray_colour_test.sh PATH-OF-MIRELO CASE COMPOSITOR (see above)"
binary=${1:?$usage}
case_name=${2:?$usage}
compositor=${3:?$usage}
: "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}"

# shellcheck source=fresh_session.sh
source "$(dirname "$0")/fresh_session.sh"
fresh_session "tray-$case_name-$compositor"
own_desktop 1024x768

composited() {
  /usr/bin/python3 -c 'import gi, sys
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
sys.exit(0 if Gdk.Screen.get_default().is_composited() else 1)'
}

case "$compositor" in
  none) ;;
  xcompmgr | picom)
    logs+=("$work/$compositor.log")
    if [ "$compositor" = picom ]; then picom --backend xrender >"$work/picom.log" 2>&1 & else xcompmgr >"$work/xcompmgr.log" 2>&1 & fi
    pids+=($!)
    wait_for 20 "$compositor did not take over the screen" composited
    ;;
  *) fail "unknown compositor $compositor" ;;
esac

# The window that owns the system tray selection (0 while there is none).
tray_manager() {
  /usr/bin/python3 - <<'PY'
import ctypes
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
display = x.XOpenDisplay(None)
print(x.XGetSelectionOwner(display, x.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)))
PY
}
tray_claimed() { [ "$(tray_manager)" != 0 ]; }

start_tint2() {
  logs+=("$work/tint2.log")
  tint2 >"$work/tint2.log" 2>&1 &
  panel=$!
  pids+=("$panel")
  wait_for 20 "tint2 did not claim the system tray" tray_claimed
}

start_white_trayer() {
  logs+=("$work/trayer.log")
  trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true \
    --tint 0xffffff --transparent true --alpha 0 >"$work/trayer.log" 2>&1 &
  panel=$!
  pids+=("$panel")
  wait_for 20 "trayer did not claim the system tray" tray_claimed
}

case "$case_name" in
  dark-panel | new-panel) start_tint2 ;;
  light-panel | host-colour) start_white_trayer ;;
  *) fail "unknown case $case_name" ;;
esac

"$binary" >"$work/mirelo.log" 2>&1 &
pids+=($!)

# Sets x y w h to the tray icon's place on screen.
icon_placed() {
  local icon
  icon=$(xdotool search --onlyvisible --name '^Mirelo - Voice Dictation$' 2>/dev/null | head -n 1) || return 1
  [ -n "$icon" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$icon")" || return 1
  x=$X y=$Y w=$WIDTH h=$HEIGHT
  ((w > 0 && h > 0))
}
wait_for 60 "the tray icon did not appear in the panel" icon_placed

# Looks at the icon's area on screen. The panel's colour there is the median of the area's edge
# (the glyph keeps clear of its edges); prints the panel's colour, then how many pixels of the area
# are light against it, how many dark, and how many have exactly the colour R,G,B given (if any).
look() {
  /usr/bin/python3 - "$x" "$y" "$w" "$h" "${1:-}" "${MIRELO_SCREENSHOT_DIR:+$MIRELO_SCREENSHOT_DIR/tray-$case_name-$compositor.png}" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, w, h = (int(v) for v in sys.argv[1:5])
exact = tuple(int(v) for v in sys.argv[5].split(",")) if sys.argv[5] else None
root = Gdk.get_default_root_window()
shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
if sys.argv[6]:
    import os
    os.makedirs(os.path.dirname(sys.argv[6]), exist_ok=True)
    shot.savev(sys.argv[6], "png", [], [])
data, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
def at(px, py):
    i = py * stride + px * n
    return data[i], data[i + 1], data[i + 2]
def luminance(c):
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]
area = [(px, py) for py in range(y, y + h) for px in range(x, x + w)]
edge = sorted((at(px, py) for px, py in area if px in (x, x + w - 1) or py in (y, y + h - 1)), key=luminance)
panel = edge[len(edge) // 2]
light = sum(1 for p in area if luminance(at(*p)) - luminance(panel) >= 100)
dark = sum(1 for p in area if luminance(panel) - luminance(at(*p)) >= 100)
same = sum(1 for p in area if at(*p) == exact) if exact else 0
print(f"{panel[0]},{panel[1]},{panel[2]} {light} {dark} {same}")
PY
}

# The glyph has 66 opaque pixels; at least 60 of them must be seen.
enough=60

# glyph_is light|dark|R,G,B: whether the glyph is seen so on screen; says what was seen if not.
glyph_is() {
  local want=$1 seen panel light dark same
  seen=$(look "$([[ $want == *,* ]] && echo "$want")") || return 1
  read -r panel light dark same <<<"$seen"
  case "$want" in
    light) ((light >= enough && dark == 0)) ;;
    dark) ((dark >= enough && light == 0)) ;;
    *) ((same >= enough)) ;;
  esac && return 0
  echo "the icon at $x,$y (${w}x$h) on a panel of $panel has $light light, $dark dark, $same pixels of $want"
  return 1
}

# Waits up to 60 s for the glyph to be seen as wanted; fails with the last look.
await_glyph() {
  local deadline=$((SECONDS + 60)) said
  until said=$(glyph_is "$1"); do
    ((SECONDS < deadline)) || fail "$2: $said"
    sleep 0.1
  done
}

# publish R G B: the host publishes the foreground R,G,B (16 bits each) for its icons.
publish() {
  local r=$1 g=$2 b=$3
  xprop -id "$(tray_manager)" -f _NET_SYSTEM_TRAY_COLORS 32c -set _NET_SYSTEM_TRAY_COLORS \
    "$r,$g,$b,65535,0,0,65535,32896,0,0,65535,0"
}

case "$case_name" in
  dark-panel)
    await_glyph light "on tint2's dark panel ($compositor)"
    echo "dark panel ($compositor): the glyph is light" ;;
  light-panel)
    await_glyph dark "on a white trayer ($compositor)"
    echo "light panel ($compositor): the glyph is dark" ;;
  new-panel)
    await_glyph light "on tint2's dark panel ($compositor)"
    kill "$panel"
    wait "$panel" 2>/dev/null || true
    tray_left() { ! tray_claimed; }
    wait_for 20 "tint2 did not leave the system tray" tray_left
    start_white_trayer
    wait_for 60 "the tray icon did not appear in the new panel" icon_placed
    await_glyph dark "on the white trayer that took over from tint2 ($compositor)"
    echo "new panel ($compositor): the glyph turned dark when a white panel took over from a dark one" ;;
  host-colour)
    await_glyph dark "on a white trayer before the host publishes a colour ($compositor)"
    publish 65535 32896 0
    await_glyph 255,128,0 "in the host's orange ($compositor)"
    publish 0 26214 52428
    await_glyph 0,102,204 "in the host's new blue ($compositor)"
    echo "host colour ($compositor): the glyph takes the colour the host publishes, and its changes" ;;
esac
