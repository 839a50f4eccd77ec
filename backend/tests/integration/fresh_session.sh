# Sourced by the tests that drive the real program: a private work folder, a fresh home (settings,
# logs, web storage and runtime files start empty), processes stopped newest first on exit, and
# `fail` showing the tail of every log named in `logs`.
# Usage: fresh_session NAME; then add pids to `pids`, logs to `logs`, and clean-up commands to
# `on_exit` (one string each, run before the processes stop). `wait_for` waits on a condition;
# `main_window` finds the program's window. `own_desktop` gives the test an X server and window
# manager of its own.
fresh_session() {
  work=$(mktemp -d "/tmp/mirelo-$1-test.XXXXXX")
  pids=()
  logs=("$work/mirelo.log")
  on_exit=()
  trap _fresh_session_cleanup EXIT

  export HOME=$work/home
  export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_STATE_HOME=$HOME/.local/state
  export XDG_CACHE_HOME=$HOME/.cache XDG_RUNTIME_DIR=$work/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# Running, and not merely waiting to be reaped.
_running() { [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

_fresh_session_cleanup() {
  local step i pid
  for step in "${on_exit[@]}"; do eval "$step" || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  # A process that outlives its SIGTERM is named and killed, so that the test ends with its own
  # outcome instead of the runner's time limit.
  for pid in "${pids[@]}"; do
    for ((i = 0; i < 100; i++)); do _running "$pid" || break; sleep 0.1; done
    if _running "$pid"; then
      echo "cleanup: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)(pid $pid) outlived SIGTERM" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}

fail() {
  local log
  echo "FAIL: $*" >&2
  for log in "${logs[@]}"; do
    [ -f "$log" ] && { echo "--- $log (last lines)" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds; fails the test with "WHAT"
# once SECONDS have passed without. The limits are generous: the suite runs on loaded machines.
wait_for() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what"
    sleep 0.1
  done
}

# The main window: the largest visible window titled "Mirelo"; prints "id x y width height".
main_window() {
  local id best="" area=0
  for id in $(xdotool search --onlyvisible --name '^Mirelo$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    if ((WIDTH * HEIGHT > area)); then
      area=$((WIDTH * HEIGHT))
      best="$id $X $Y $WIDTH $HEIGHT"
    fi
  done
  echo "$best"
}

# own_desktop WIDTHxHEIGHT [XVFB-OPTION...]: an X server of the test's own (DISPLAY is set to it)
# with a window manager managing its windows, as on a desktop of a window manager's own: openbox,
# or the one named in `desktop_wm` (icewm, fluxbox, jwm, xfwm4, metacity), as each comes.
own_desktop() {
  local size=$1 attempt wm name=${desktop_wm:-openbox} command
  shift
  case $name in
    openbox) command=(openbox --sm-disable) ;;
    icewm) command=(icewm) ;;
    fluxbox) command=(fluxbox) ;;
    jwm) command=(jwm) ;;
    xfwm4) command=(xfwm4 --compositor=off --sm-client-disable) ;;
    metacity) command=(metacity --compositor=none --sm-disable) ;;
    *) fail "own_desktop: unknown window manager $name" ;;
  esac
  logs+=("$work/xvfb.log" "$work/$name.log")
  # -noreset: the server would reset whenever its last client leaves, as each of the checks
  # below does while the window manager is still starting.
  Xvfb -displayfd 3 -noreset -screen 0 "${size}x24" "$@" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  display_given() { [ -s "$work/display" ]; }
  wait_for 10 "Xvfb did not start" display_given
  export DISPLAY=":$(head -n 1 "$work/display")"
  wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wm_running_or_ended() { wm_running || ! _running "$wm"; }
  # On a loaded machine openbox now and then cannot open a display that every other client
  # reaches ("Failed to open the display"); it is started again.
  for attempt in 1 2 3; do
    "${command[@]}" >"$work/$name.log" 2>&1 &
    wm=$!
    pids+=("$wm")
    wait_for 20 "$name did not start" wm_running_or_ended
    _running "$wm" && return 0
    echo "own_desktop: $name ended at once: $(head -n 1 "$work/$name.log")" >&2
    wait "$wm" 2>/dev/null || true
    unset 'pids[-1]'
  done
  fail "$name ended at once 3 times"
}
