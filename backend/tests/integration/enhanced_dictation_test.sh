#!/usr/bin/env bash
# A whole dictation with AI enhancement on, through the real program: the key in the keychain,
# "enhancerEnabled" in the settings, the tiny model installed, speech into the virtual microphone.
# OpenRouter is a local stand-in reached through a CONNECT proxy with a test authority; it
# rewrites "hello world" into another text, and that text is what lands in the other
# application's field. The request it received carries the key only in its Authorization header.
set -euo pipefail
binary=${1:?usage: enhanced_dictation_test.sh PATH-OF-MIRELO SOURCE-DIR}
source_dir=${2:?usage: enhanced_dictation_test.sh PATH-OF-MIRELO SOURCE-DIR}
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
# shellcheck source=online_services.sh
source "$here/online_services.sh"
fresh_session enhanced-dictation
on_exit+=("secret-tool clear service Mirelo account openrouter_api_key 2>/dev/null")
start_online_services "$source_dir"
key="sk-or-v1-enhanced-dictation-test"
cat >"$online/routes.json" <<JSON
{"POST /api/v1/chat/completions": {"chat": {"hello world": "Greetings, planet: enhanced."}},
 "/version.json": {"body": "{\"version\": \"2.4.0\"}"},
 "/remote-config.json": {"body": "{}"}}
JSON

install_tiny_model "$source_dir"
store_eula_acceptance "$source_dir"
printf '%s' "$key" | secret-tool store --label="Mirelo" service Mirelo account openrouter_api_key ||
  fail "cannot store the key"
mkdir -p "$XDG_CONFIG_HOME/com.mirelo.app"
printf '{"enhancerEnabled": true}' >"$XDG_CONFIG_HOME/com.mirelo.app/config.json"

start_target_field "Enhanced dictation target"
start_mirelo "$binary"
dictate_speech
wait_typed
[ "$typed" = "Greetings, planet: enhanced. " ] || fail "the target field holds \"$typed\", not the enhanced text"
! grep -q "enhancement failed" "$log" || fail "the enhancement was reported as failed"

# What OpenRouter's stand-in received: one chat request with the key in its Authorization header
# only, and the key in no log line or settings file.
/usr/bin/python3 - "$online/requests.log" "$key" <<'PY' || fail "the chat request is not as sent by the program"
import json, sys
requests = [json.loads(line) for line in open(sys.argv[1])]
chats = [r for r in requests if r["path"] == "/api/v1/chat/completions"]
assert len(chats) == 1, chats
chat = chats[0]
assert chat["host"] == "openrouter.ai", chat["host"]
headers = {k.lower(): v for k, v in chat["headers"].items()}
assert headers["authorization"] == "Bearer " + sys.argv[2], headers
assert headers["http-referer"] == "https://mirelo.app" and headers["x-title"] == "Mirelo", headers
assert headers["user-agent"] == "Mirelo/1.0", headers
body = json.loads(chat["body"])
assert list(body) == ["max_tokens", "messages", "model", "temperature"], body
assert body["model"] == "google/gemini-3.1-flash-lite" and body["temperature"] == 0, body
assert body["messages"][1]["role"] == "user" and body["messages"][1]["content"].strip().lower() == "hello world", body
assert sys.argv[2] not in chat["body"]
PY
if grep -rqF "$key" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$work/mirelo.log"; then
  fail "the key reached a settings or log file"
fi

# A rewrite of tens of megabytes to the next dictation: the program gives the reply up past its
# bound, pastes the raw transcript and logs the one warning, and its memory stays near its peak
# so far (read whole, the reply alone would take hundreds of megabytes).
first=$typed
cat >"$online/routes.json" <<JSON
{"POST /api/v1/chat/completions": {"chat_of_size": 40000000},
 "/version.json": {"body": "{\"version\": \"2.4.0\"}"},
 "/remote-config.json": {"body": "{}"}}
JSON
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$app/status"; }
# Under AddressSanitizer freed memory waits in quarantine instead of being used again, so every
# allocation of a dictation raises the peak (about 32 MB here); read whole, the reply still takes
# several times more than either allowance.
allowed_kb=20480
if readelf -d "$binary" 2>/dev/null | grep -q 'NEEDED.*libasan'; then allowed_kb=131072; fi
peak_before=$(peak_kb)
dictate_speech
second_paste() {
  typed=$(cat "$work/typed.txt" 2>/dev/null || true)
  [ "$typed" != "$first" ]
}
wait_for 60 "the second dictation typed nothing" second_paste
[ "$typed" = "${first}hello world " ] || fail "the target field holds \"${typed:0:120}\" (${#typed} characters), not the raw transcript"
warnings=$(grep -c "\[transcribe\] enhancement failed, using raw text" "$log" || true)
[ "$warnings" = 1 ] || fail "$warnings enhancement warnings were logged, not one"
peak_after=$(peak_kb)
growth=$((peak_after - peak_before))
echo "the huge reply raised the program's peak memory by $growth kB ($peak_before kB to $peak_after kB)"
((growth <= allowed_kb)) || fail "the program's peak memory grew by $growth kB for a reply it refuses"

# What the rewrite holds and how long it is are the stand-in's to choose: no control character
# of it reaches the field (an escape sequence in a terminal could end a bracketed paste and run
# what follows), a NUL does not cut it short, and a rewrite longer than the request's tokens
# allow is refused like any reply that cannot be read.
next_dictation() {  # next_dictation WHAT: dictates once more; sets `added` to what the field gained
  local before=$typed
  dictate_speech
  field_grew() {
    typed=$(cat "$work/typed.txt" 2>/dev/null || true)
    [ "$typed" != "$before" ]
  }
  wait_for 60 "$1: nothing was typed" field_grew
  added=${typed#"$before"}
}
cat >"$online/routes.json" <<'JSON'
{"POST /api/v1/chat/completions": {"chat": {"hello world": "Hello\u001b[2J there\u0007 friend\u0000 and the rest\u009b."}},
 "/version.json": {"body": "{\"version\": \"2.4.0\"}"},
 "/remote-config.json": {"body": "{}"}}
JSON
next_dictation "a rewrite with control characters"
[ "$added" = "Hello[2J there friend and the rest. " ] ||
  fail "the field gained \"$(printf '%s' "$added" | od -c | head -n 5)\" for a rewrite with control characters"
cat >"$online/routes.json" <<'JSON'
{"POST /api/v1/chat/completions": {"chat_of_size": 200000},
 "/version.json": {"body": "{\"version\": \"2.4.0\"}"},
 "/remote-config.json": {"body": "{}"}}
JSON
next_dictation "a rewrite of 200 kB"
[ "$added" = "hello world " ] || fail "the field gained ${#added} characters for a rewrite of 200 kB, not the raw transcript"
warnings=$(grep -c "\[transcribe\] enhancement failed, using raw text" "$log" || true)
[ "$warnings" = 2 ] || fail "$warnings enhancement warnings were logged, not two"
echo "enhanced dictation pasted: \"$first\", then the raw transcript for a huge reply and for a long rewrite"
