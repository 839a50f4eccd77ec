#!/usr/bin/env bash
# The main window where and as large as each mode asks, under a given window manager, at every
# start and every change of mode: the pill in the work area's bottom-right corner, the toast of a
# hotkey press (no model here) beside it at 340x96, and the settings panel (a second launch
# toggles it) at the right edge and as tall as the work area lets it be.
# Usage: window_placement_test.sh PATH-OF-MIRELO SOURCE-DIR WINDOW-MANAGER [STARTS]
# Uses the session bus and keyring of scripts/ci-services; the X server, the window manager and
# its panel are the test's own.
set -euo pipefail
usage="usage: window_placement_test.sh PATH-OF-MIRELO SOURCE-DIR WINDOW-MANAGER [STARTS]"
binary=${1:?$usage}
source_dir=${2:?$usage}
desktop_wm=${3:?$usage}
starts=${4:-4}
: "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}"

# shellcheck source=fresh_session.sh
source "$(dirname "$0")/fresh_session.sh"
fresh_session "placement-$desktop_wm"
logs+=("$XDG_STATE_HOME/com.mirelo.app/Mirelo.log")
on_exit+=("secret-tool clear service Mirelo account eula_acceptance 2>/dev/null")
hash=$(sha256sum "$source_dir/backend/resources/eula.md" | cut -d' ' -f1)
printf '{"hash":"%s","accepted_at_unix":0,"app_version":"2.4.0"}' "$hash" |
  secret-tool store --label="Mirelo" service Mirelo account eula_acceptance || fail "cannot store the acceptance"

screen_w=1024 screen_h=768
own_desktop "${screen_w}x${screen_h}"
# A panel along the bottom, so that the work area is not the screen: icewm, fluxbox and jwm bring
# their own; the others get trayer's, along the whole edge (a short one in a corner leaves metacity
# in doubt which side it takes from the work area).
case $desktop_wm in
  icewm | fluxbox | jwm) ;;
  *)
    trayer --edge bottom --widthtype percent --width 100 --height 24 --SetDockType true --SetPartialStrut true \
      >"$work/trayer.log" 2>&1 &
    pids+=($!)
    ;;
esac
work_area_set() {
  read -r wx wy ww wh < <(xprop -root _NET_WORKAREA 2>/dev/null | sed -n 's/.*= \([0-9]*\), \([0-9]*\), \([0-9]*\), \([0-9]*\).*/\1 \2 \3 \4/p')
  [ -n "${wh:-}" ] && ((wh < screen_h))
}
wait_for 20 "no panel's work area under $desktop_wm: $(xprop -root _NET_WORKAREA 2>&1)" work_area_set
# A panel may still be settling its height; the area the program is started against is final.
for _ in $(seq 10); do
  previous="$wx $wy $ww $wh"
  sleep 0.2
  work_area_set
  [ "$previous" = "$wx $wy $ww $wh" ] && break
done
echo "$desktop_wm: work area ${ww}x${wh} at $wx,$wy"

max() { echo $(($1 > $2 ? $1 : $2)); }
# "x y width height" of each mode on this work area (logical pixels = physical here). The panel,
# taller than the work area, takes the work area's height and top.
declare -A expected
expected[pill]="$(max $((wx + ww - 96 - 24)) "$wx") $(max $((wy + wh - 96 - 24)) "$wy") 96 96"
expected[toast]="$(max $((wx + ww - 340 - 24)) "$wx") $(max $((wy + wh - 96 - 24)) "$wy") 340 96"
if ((wh < 840)); then
  expected[settings]="$(max $((wx + ww - 340 - 24)) "$wx") $wy 340 $wh"
else
  expected[settings]="$(max $((wx + ww - 340 - 24)) "$wx") $(max $((screen_h - 840)) "$wy") 340 840"
fi

app=""
geometry() {
  local g
  g=$(main_window)
  [ -n "$g" ] && echo "${g#* }"
}
# How often the window has been mapped since `watch_maps` began.
maps() { grep -c '^MapNotify' "$work/xev.log" || true; }
watch_maps() {
  logs+=("$work/xev.log")
  xev -id "$1" -event structure >"$work/xev.log" 2>&1 &
  watcher=$!
  pids+=("$watcher")
  # xev has selected the window's events once it prints anything; a property change makes it say so.
  local deadline=$((SECONDS + 20))
  until [ -s "$work/xev.log" ]; do
    xprop -id "$1" -f _MIRELO_TEST 8s -set _MIRELO_TEST x 2>/dev/null || true
    ((SECONDS < deadline)) || fail "xev did not start"
    sleep 0.1
  done
}

# await_mode MODE WHAT: the window settles where and as large as MODE asks. A window left
# elsewhere stays there, so 20 s without it is a fault, however loaded the machine.
await_mode() {
  local mode=$1 what=$2 deadline=$((SECONDS + 20)) seen=""
  until [ "$seen" = "${expected[$mode]}" ]; do
    _running "$app" || fail "$what: the program exited"
    ((SECONDS < deadline)) || fail "$what: the window is at ${seen:-nowhere} (x y width height), not at ${expected[$mode]} of the $mode"
    sleep 0.05
    seen=$(geometry || true)
  done
}

# change_mode MODES WHAT ACTION...: ACTION makes the page change the mode, which hides the window
# and shows it again; once it is shown again it must settle as one of MODES ("toast pill": either)
# asks, before any further map. A launch that found no listening page is repeated.
change_mode() {
  local modes=$1 what=$2 before seen="" deadline tries=0 mode wanted
  shift 2
  wanted=$(for mode in $modes; do echo -n "${expected[$mode]} of the $mode or "; done)
  wanted=${wanted% or }
  before=$(maps)
  "$@"
  deadline=$((SECONDS + 8))
  until (($(maps) > before)); do
    _running "$app" || fail "$what: the program exited"
    if ((SECONDS >= deadline)); then
      ((++tries < 3)) || fail "$what: the window was not shown again"
      "$@"
      deadline=$((SECONDS + 8))
    fi
    sleep 0.05
  done
  before=$(maps)
  deadline=$((SECONDS + 20))
  while :; do
    for mode in $modes; do
      if [ "$seen" = "${expected[$mode]}" ]; then
        settled=$mode
        return 0
      fi
    done
    ((SECONDS < deadline)) || fail "$what: the window is at ${seen:-nowhere} (x y width height), not at $wanted"
    (($(maps) == before)) || fail "$what: the window was shown at ${seen:-nowhere} (x y width height), not at $wanted"
    sleep 0.05
    seen=$(geometry || true)
  done
}

# The first toast of a start. The page may not listen for the hotkey yet, and its first pill may
# still be on the way; a press is repeated until the toast shows (a press during the toast leaves
# it as it is), and a toast shown at a wrong place or size stays wrong, so 20 s of it is a fault.
first_toast() {
  local what=$1 deadline=$((SECONDS + 20)) seen="" pressed=0
  until [ "$seen" = "${expected[toast]}" ]; do
    _running "$app" || fail "$what: the program exited"
    ((SECONDS < deadline)) || fail "$what: the window is at ${seen:-nowhere} (x y width height), not at ${expected[toast]} of the toast"
    if ((SECONDS >= pressed + 2)); then
      press_hotkey
      pressed=$SECONDS
    fi
    sleep 0.05
    seen=$(geometry || true)
  done
}

press_hotkey() { xdotool key grave; }
launch_again() { "$binary" >"$work/second.log" 2>&1 || fail "the second launch failed"; }

changes=0
for round in $(seq "$starts"); do
  "$binary" >"$work/mirelo.log" 2>&1 &
  app=$!
  pids+=("$app")
  await_mode pill "start $round, the pill"
  read -r win _ <<<"$(main_window)"
  watch_maps "$win"
  first_toast "start $round, the toast"
  changes=$((changes + 1))
  for panel in 1 2; do
    change_mode settings "start $round, the settings panel $panel" launch_again
    # The toast while it lasts (12 s), else the pill; the pill then shows the toast again.
    change_mode "toast pill" "start $round, the toast or the pill after the panel $panel" launch_again
    changes=$((changes + 2))
    if [ "$settled" = pill ]; then
      change_mode toast "start $round, the toast after the pill $panel" press_hotkey
      changes=$((changes + 1))
    fi
  done
  kill "$app" "$watcher"
  wait "$app" "$watcher" 2>/dev/null || true
  for _ in $(seq 200); do [ -z "$(main_window)" ] && break; sleep 0.05; done
done
echo "$desktop_wm: the window was where and as large as its mode asks at $round starts and $changes changes of mode"
