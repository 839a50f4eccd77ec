# Sourced after fresh_session.sh by the tests that let the real program reach its remote services:
# starts backend/tests/support/online_stub.py in "$work/online" (a CONNECT proxy and a TLS server
# whose certificates, for every host asked for, come from a test authority made now) and exports
# HTTPS_PROXY and SSL_CERT_FILE for the program started afterwards.
# Usage: start_online_services SOURCE-DIR; write replies to "$online/routes.json"; read what
# arrived in "$online/requests.log" (one JSON object per request) and "$online/connects.log"
# ("<unix time> <host>:<port>" per tunnel opened).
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
