#!/usr/bin/env bash
# The OpenRouter sign-in through the real program: the settings panel's "Connect with OpenRouter"
# opens the browser (here a stand-in for xdg-open that, like OpenRouter's callback page, brings a
# code to http://127.0.0.1:7396/auth/callback), the program trades the code for a key at
# OpenRouter's key-exchange address (a local TLS server reached through a local CONNECT proxy and
# trusted through SSL_CERT_FILE) and stores the key in the keychain. The key, the code and the
# verifier appear in no log and not in the settings file.
# With the case foreign-user-first, a process of another user (uid 65534) brings a code of its own to
# the loopback server before the browser does: it is refused, and the browser's code still signs in.
# Needs the services of scripts/ci-services (X server, session bus with a keyring). The program
# runs in a network namespace of its own where one is available, so that port 7396 is free of
# whatever else runs on the machine.
set -euo pipefail
binary=${1:?usage: oauth_signin_test.sh PATH-OF-MIRELO SOURCE-DIR [browser|foreign-user-first]}
source_dir=${2:?usage: oauth_signin_test.sh PATH-OF-MIRELO SOURCE-DIR [browser|foreign-user-first]}
case_name=${3:-browser}
if [ "$case_name" = foreign-user-first ] && [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: running a client as another user needs root"
  exit 77
fi
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=online_services.sh
source "$here/online_services.sh"
private_loopback "$0" "$@"
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
fresh_session oauth
logs+=("$work/browser.log")

# The code as OpenRouter's callback page would bring it, and as the loopback server reads it.
code="c0de-$RANDOM$RANDOM+with%2Bplus"
delivered_code=${code//+/ }
delivered_code=${delivered_code//%2B/+}
key="sk-or-v1-test-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# OpenRouter's key exchange on a local TLS server for the real host name.
signin_services "$source_dir" "{\"key\":\"$key\",\"user_id\":\"user-1\"}"

# The browser: remembers the address it was asked to open and, as the callback page would, brings
# the code to the loopback server; like the real opener it returns once it has handed over.
browser="curl --noproxy '*' -sS -D '$work/callback.head' -o '$work/callback.html' \\
    'http://127.0.0.1:7396/auth/callback?code=$code' >>'$work/browser.log' 2>&1"
if [ "$case_name" = foreign-user-first ]; then
  # The other user's code goes first, with the status it got; the browser follows once the test
  # has looked at that status.
  browser="setpriv --reuid=65534 --regid=65534 --clear-groups curl --noproxy '*' -sS -o /dev/null \\
    -w '%{http_code}\\n' 'http://127.0.0.1:7396/?code=foreign-code' >'$work/foreign.status' 2>>'$work/browser.log'
  touch '$work/foreign.done'
  while [ ! -e '$work/browser.go' ]; do sleep 0.05; done
  $browser"
fi
stand_in_opener "printf '%s\\n' \"\$@\" >>'$work/opened.txt'
( $browser ) &
exit 0"

start_mirelo "$binary"

# A second launch brings up the settings panel of the running instance.
open_panel_by_second_launch "$binary"
press_connect_with_openrouter
for _ in $(seq 200); do
  [ -s "$work/opened.txt" ] && break
  sleep 0.05
done
[ -s "$work/opened.txt" ] || fail "the browser was not opened"

if [ "$case_name" = foreign-user-first ]; then
  wait_for 60 "the other user's request did not end" test -e "$work/foreign.done"
  foreign=$(cat "$work/foreign.status")
  [ "$foreign" = 403 ] || fail "another user's callback was answered with \"$foreign\", not 403"
  touch "$work/browser.go"
fi

stored=""
for _ in $(seq 300); do
  stored=$(secret-tool lookup service Mirelo account openrouter_api_key 2>/dev/null || true)
  [ -n "$stored" ] && break
  sleep 0.05
done
[ "$stored" = "$key" ] || fail "the keychain holds \"$stored\", not the key from the exchange"

opened=$(head -n 1 "$work/opened.txt")
case "$opened" in
  "https://openrouter.ai/auth?callback_url=https%3A%2F%2Fmirelo.app%2Fauth%2Fcallback&code_challenge="*"&code_challenge_method=S256") ;;
  *) fail "the browser was sent to $opened" ;;
esac
grep -q "^HTTP/1.1 200" "$work/callback.head" || fail "the callback was not answered with 200"
grep -qi "^Content-Type: text/html" "$work/callback.head" || fail "the callback page is not text/html"
grep -q "Connected to OpenRouter" "$work/callback.html" || fail "the callback page is not the success page"

verifier=$(/usr/bin/python3 - "$online/requests.log" "$delivered_code" "$opened" <<'PY'
import base64, hashlib, json, sys, urllib.parse
requests = [json.loads(line) for line in open(sys.argv[1])]
exchanges = [r for r in requests if r["path"] == "/api/v1/auth/keys"]
assert len(exchanges) == 1, exchanges
assert exchanges[0]["host"] == "openrouter.ai" and exchanges[0]["method"] == "POST", exchanges[0]
headers = {k.lower(): v for k, v in exchanges[0]["headers"].items()}
assert headers["accept"] == "application/json" and headers["content-type"] == "application/json", headers
body = exchanges[0]["body"]
exchange = json.loads(body)
assert list(exchange) == ["code", "code_challenge_method", "code_verifier"], body
assert exchange["code"] == sys.argv[2], (exchange["code"], sys.argv[2])
assert exchange["code_challenge_method"] == "S256"
challenge = urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[3]).query)["code_challenge"][0]
digest = base64.urlsafe_b64encode(hashlib.sha256(exchange["code_verifier"].encode()).digest()).rstrip(b"=").decode()
assert challenge == digest, (challenge, digest)
print(exchange["code_verifier"])
PY
) || fail "the key exchange was not the code with the attempt's verifier"

# The secrets went nowhere else.
for secret in "$key" "$delivered_code" "${code%%+*}" "$verifier"; do
  for file in "$log" "$work/mirelo.log" "$XDG_CONFIG_HOME/com.mirelo.app/config.json"; do
    [ -f "$file" ] || continue
    if grep -qF -- "$secret" "$file"; then fail "a secret ($secret) appears in $file"; fi
  done
done
echo "signed in through the browser; key stored in the keychain"
