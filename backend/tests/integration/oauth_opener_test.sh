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

# Port 7396 private to this test (see oauth_signin_test.sh), unless the test already runs in a
# network namespace of its own (nothing but loopback): a nested one cannot reach the X server's
# abstract socket and falls back to its socket file, which other X servers on the machine may reuse.
own_netns() { [ -z "$(ls /sys/class/net | grep -vx lo)" ]; }
if [ -z "${MIRELO_OWN_NETNS:-}" ] && ! own_netns && unshare -n true 2>/dev/null; then
  exec unshare -n env MIRELO_OWN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
# shellcheck source=online_services.sh
source "$here/online_services.sh"
fresh_session "oauth-$case_name"
on_exit+=("secret-tool clear service Mirelo account openrouter_api_key 2>/dev/null")
secret-tool clear service Mirelo account openrouter_api_key 2>/dev/null || true
store_eula_acceptance "$source_dir"

key="sk-or-v1-test-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
start_online_services "$source_dir"
cat >"$online/routes.json" <<JSON
{"POST /api/v1/auth/keys": {"status": 200, "body": "{\"key\":\"$key\"}"},
 "/version.json": {"body": "{\"version\": \"2.4.0\"}"},
 "/remote-config.json": {"body": "{}"}}
JSON

# The stand-in opener, first on PATH: notes each start (with its start time) and then fails or
# stays in the foreground.
mkdir -p "$work/bin"
case "$case_name" in
  failing) behaviour='exit 4' ;;
  foreground) behaviour='sleep 60; exit 0' ;;
  *) fail "unknown case $case_name" ;;
esac
cat >"$work/bin/xdg-open" <<EOF
#!/usr/bin/env bash
printf '%s %s\n' "\$(date +%s)" "\$*" >>"$work/opened.txt"
$behaviour
EOF
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

start_mirelo "$binary"
"$binary" >>"$work/second.log" 2>&1 || fail "the second launch failed"
wait_for 60 "the settings panel did not open" settings_open
wait_for 60 "the settings panel shows no \"Download Model\"" download_button_shown
read -r win _ <<<"$(main_window)"

# Pixels of the panel in the error text's red (Tailwind's red-400 on the dark panel).
red_pixels() {
  local geometry wx wy ww wh
  geometry=$(main_window)
  [ -n "$geometry" ] || return 1
  read -r _ wx wy ww wh <<<"$geometry"
  /usr/bin/python3 - "$wx" "$wy" "$ww" "$wh" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, w, h = (int(v) for v in sys.argv[1:5])
shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
data, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
count = 0
for row in range(shot.get_height()):
    for col in range(shot.get_width()):
        r, g, b = data[row * stride + col * n:row * stride + col * n + 3]
        if r > 170 and r - g > 70 and r - b > 70:
            count += 1
print(count)
PY
}
before=$(red_pixels) || fail "the main window is gone"
[ "$before" -lt 10 ] || fail "the panel shows red before the sign-in ($before pixels)"

# "Connect with OpenRouter", reached with the keyboard as oauth_signin_test.sh does.
xdotool windowfocus --sync "$win" 2>/dev/null || true
for _ in 1 2 3 4 5; do xdotool key Tab; done
xdotool key Return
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
