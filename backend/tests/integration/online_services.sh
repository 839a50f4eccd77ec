# Sourced after fresh_session.sh by the tests that let the real program reach its remote services:
# starts backend/tests/support/online_stub.py in "$work/online" (a CONNECT proxy and a TLS server
# whose certificates, for every host asked for, come from a test authority made now) and exports
# HTTPS_PROXY and SSL_CERT_FILE for the program started afterwards.
# Usage: start_online_services SOURCE-DIR; write replies to "$online/routes.json"; read what
# arrived in "$online/requests.log" (one JSON object per request) and "$online/connects.log"
# ("<unix time> <host>:<port>" per tunnel opened).
# The sign-in tests also use:
#   private_loopback "$0" "$@"      (before anything else) the test again in a network namespace of
#                                   its own, so that port 7396 is free of whatever else runs here
#   signin_services SOURCE-DIR KEY-REPLY  the stand-ins with OpenRouter's key exchange answering
#                                   KEY-REPLY, no key stored before or after, the agreement accepted
#   stand_in_opener SCRIPT          an xdg-open first on PATH that runs SCRIPT (bash)
#   open_panel_by_second_launch BINARY  the panel of the running program, with its buttons; sets `win`
#   press_connect_with_openrouter   the panel's "Connect with OpenRouter", pressed with the keyboard
start_online_services() {
  online=$work/online
  mkdir -p "$online"
  /usr/bin/python3 "$1/backend/tests/support/online_stub.py" "$online" >"$work/online-stub.log" 2>&1 &
  pids+=($!)
  logs+=("$work/online-stub.log")
  wait_for 60 "the online stand-ins did not start" test -f "$online/env"
  set -a
  # shellcheck disable=SC1091
  source "$online/env"
  set +a
  unset ALL_PROXY all_proxy https_proxy
}

# X, the session bus and PulseAudio are reached through socket files, which work across network
# namespaces; TCP on 127.0.0.1 is then private to the test. A test that already runs in a namespace
# of its own (nothing but loopback) stays there: a nested one cannot reach the X server's abstract
# socket and falls back to its socket file, which other X servers on the machine may reuse.
private_loopback() {
  [ -n "${MIRELO_OWN_NETNS:-}" ] && return 0
  [ -z "$(ls /sys/class/net | grep -vx lo)" ] && return 0
  unshare -n true 2>/dev/null || return 0
  exec unshare -n env MIRELO_OWN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$@"
}

signin_services() {
  on_exit+=("secret-tool clear service Mirelo account openrouter_api_key 2>/dev/null")
  secret-tool clear service Mirelo account openrouter_api_key 2>/dev/null || true
  store_eula_acceptance "$1"
  start_online_services "$1"
  cat >"$online/routes.json" <<JSON
{"POST /api/v1/auth/keys": {"status": 200, "body": $(printf '%s' "$2" | /usr/bin/python3 -c 'import json, sys; print(json.dumps(sys.stdin.read()))')},
 "/version.json": {"body": "{\"version\": \"2.4.0\"}"},
 "/remote-config.json": {"body": "{}"}}
JSON
}

stand_in_opener() {
  mkdir -p "$work/bin"
  printf '#!/usr/bin/env bash\n%s\n' "$1" >"$work/bin/xdg-open"
  chmod +x "$work/bin/xdg-open"
  export PATH="$work/bin:$PATH"
}

# Until its settings are read the panel shows only a spinner: it is ready once it has drawn its
# buttons.
open_panel_by_second_launch() {
  "$1" >>"$work/second.log" 2>&1 || fail "the second launch failed"
  wait_for 60 "the settings panel did not open" settings_open
  wait_for 60 "the settings panel shows no \"Download Model\"" download_button_shown
  read -r win _ <<<"$(main_window)"
}

# Reached as a fresh session lays the panel out: Close, the microphone list, Change, Download
# Model, then the button.
press_connect_with_openrouter() {
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  for _ in 1 2 3 4 5; do xdotool key Tab; done
  xdotool key Return
}
