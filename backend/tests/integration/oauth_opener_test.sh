#!/usr/bin/env bash
# The OpenRouter sign-in through the real program with an opener that does not simply hand over:
#   failing:    xdg-open exits with status 4 at once (no browser, or one that refuses to run): the
#               panel shows the sign-in's error within seconds instead of waiting for the browser,
#               and the attempt's callback server keeps port 7396 until it ends by itself.
#   foreground: xdg-open runs the browser itself and stays for a minute: the sign-in is not
#               failed by it and still takes the code the callback page brings after a while.
# Usage: oauth_opener_test.sh PATH-OF-MIRELO SOURCE-DIR failing|foreground
# Needs the services of scripts/ci-services (X server, session bus with a keyring).
set -euo pipefail
binary=${1:?usage: oauth_opener_test.sh PATH-OF-MIRELO SOURCE-DIR failing|foreground}
source_dir=${2:?usage: oauth_opener_test.sh PATH-OF-MIRELO SOURCE-DIR failing|foreground}
case_name=${3:?usage: oauth_opener_test.sh PATH-OF-MIRELO SOURCE-DIR failing|foreground}
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=online_services.sh
source "$here/online_services.sh"
private_loopback "$0" "$@"
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
fresh_session "oauth-$case_name"

key="sk-or-v1-test-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
signin_services "$source_dir" "{\"key\":\"$key\"}"

# The stand-in opener: notes each start (with its start time) and then fails or stays in the
# foreground.
case "$case_name" in
  failing) behaviour='exit 4' ;;
  foreground) behaviour='sleep 60; exit 0' ;;
  *) fail "unknown case $case_name" ;;
esac
stand_in_opener "printf '%s %s\\n' \"\$(date +%s)\" \"\$*\" >>'$work/opened.txt'
$behaviour"

start_mirelo "$binary"
open_panel_by_second_launch "$binary"
# Pixels of the panel in the error text's red (Tailwind's red-400 on the dark panel).
red_pixels() { colour_pixels 'r > 170 and r - g > 70 and r - b > 70'; }
before=$(red_pixels) || fail "the main window is gone"
[ "$before" -lt 10 ] || fail "the panel shows red before the sign-in ($before pixels)"
press_connect_with_openrouter
opened() { [ -s "$work/opened.txt" ]; }
wait_for 20 "the browser was not opened" opened
callback_served() {
  curl --noproxy '*' -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:7396/auth/callback?code=$1" 2>/dev/null |
    grep -q '^200$'
}

if [ "$case_name" = failing ]; then
  error_shown() {
    local red
    red=$(red_pixels) && [ "$red" -ge 40 ]
  }
  wait_for 20 "the panel shows no error within seconds of the opener's failure" error_shown
  # The failed attempt's waiter still holds the port; the code it takes reaches nobody.
  callback_served orphan || fail "port 7396 is no longer served after the opener failed"
  [ -z "$(secret-tool lookup service Mirelo account openrouter_api_key 2>/dev/null)" ] ||
    fail "a key was stored although the sign-in failed"
  echo "the opener's failure was reported; the callback server kept the port"
else
  # Well past the handover, with the opener still running, the sign-in still waits for its code.
  started=$(cut -d' ' -f1 "$work/opened.txt" | head -n 1)
  past_handover() { (($(date +%s) - started >= 7)); }
  wait_for 30 "time did not pass" past_handover
  pgrep -f "$work/bin/xdg-open" >/dev/null || fail "the stand-in opener is no longer running"
  red=$(red_pixels) || fail "the main window is gone"
  [ "$red" -lt 10 ] || fail "the panel shows an error while the browser is open"
  callback_served "from-the-browser" || fail "the callback was not answered"
  stored() { [ "$(secret-tool lookup service Mirelo account openrouter_api_key 2>/dev/null)" = "$key" ]; }
  wait_for 30 "the key was not stored after the callback" stored
  echo "signed in while the opener stayed in the foreground"
fi
