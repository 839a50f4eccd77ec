# Sourced by the tests that drive the real program: a private work folder, a fresh home (settings,
# logs, web storage and runtime files start empty), processes stopped newest first on exit, and
# `fail` showing the tail of every log named in `logs`.
# Usage: fresh_session NAME; then add pids to `pids`, logs to `logs`, and clean-up commands to
# `on_exit` (one string each, run before the processes stop).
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

_fresh_session_cleanup() {
  local step i
  for step in "${on_exit[@]}"; do eval "$step" || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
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

# Stores an acceptance of the agreement that the program built from SOURCE-DIR embeds, and removes
# it again on exit.
accept_agreement() {
  local hash
  hash=$(sha256sum "$1/backend/resources/eula.md" | cut -d' ' -f1)
  printf '{"hash":"%s","accepted_at_unix":0,"app_version":"2.4.0"}' "$hash" |
    secret-tool store --label="Mirelo" service Mirelo account eula_acceptance || fail "cannot store the acceptance"
  on_exit+=("secret-tool clear service Mirelo account eula_acceptance 2>/dev/null")
}

# Waits until the page of the program PID has reached the back end (its LOG says so).
wait_for_page() {
  local app=$1 log=$2
  for _ in $(seq 200); do
    grep -q "page ready" "$log" 2>/dev/null && return 0
    kill -0 "$app" 2>/dev/null || fail "the program exited"
    sleep 0.05
  done
  fail "the page did not come up"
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

# wait_for_size PID WIDTH HEIGHT TRIES: until the main window has that size, polled every 100 ms.
wait_for_size() {
  local app=$1 want_w=$2 want_h=$3 tries=$4 geometry w h
  for _ in $(seq "$tries"); do
    kill -0 "$app" 2>/dev/null || fail "the program exited"
    geometry=$(main_window)
    if [ -n "$geometry" ]; then
      read -r _ _ _ w h <<<"$geometry"
      [ "$w" = "$want_w" ] && [ "$h" = "$want_h" ] && return 0
    fi
    sleep 0.1
  done
  fail "the main window did not become ${want_w}x${want_h} (last: ${geometry:-none})"
}
