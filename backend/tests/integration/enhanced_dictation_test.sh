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
# shellcheck source=online_services.sh
source "$here/online_services.sh"
fresh_session enhanced-dictation
logs+=("$HOME/.local/state/com.mirelo.app/Mirelo.log" "$work/target.log")
on_exit+=("secret-tool clear service Mirelo account eula_acceptance 2>/dev/null"
          "secret-tool clear service Mirelo account openrouter_api_key 2>/dev/null")
start_online_services "$source_dir"
key="sk-or-v1-enhanced-dictation-test"
cat >"$online/routes.json" <<JSON
{"POST /api/v1/chat/completions": {"chat": {"hello world": "Greetings, planet: enhanced."}},
 "/version.json": {"body": "{\"version\": \"2.4.0\"}"},
 "/remote-config.json": {"body": "{}"}}
JSON

model=$HOME/Library/Caches/parakeet-models/parakeet-tdt-0.6b-v3
mkdir -p "$model"
cp "$source_dir"/backend/tests/fixtures/tiny-model/{encoder,decoder,joiner}.int8.onnx \
  "$source_dir"/backend/tests/fixtures/tiny-model/tokens.txt "$model/"
hash=$(sha256sum "$source_dir/backend/resources/eula.md" | cut -d' ' -f1)
printf '{"hash":"%s","accepted_at_unix":0,"app_version":"2.4.0"}' "$hash" |
  secret-tool store --label="Mirelo" service Mirelo account eula_acceptance || fail "cannot store the acceptance"
printf '%s' "$key" | secret-tool store --label="Mirelo" service Mirelo account openrouter_api_key ||
  fail "cannot store the key"
mkdir -p "$XDG_CONFIG_HOME/com.mirelo.app"
printf '{"enhancerEnabled": true}' >"$XDG_CONFIG_HOME/com.mirelo.app/config.json"

/usr/bin/python3 - "$work/typed.txt" >"$work/target.log" 2>&1 <<'PY' &
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
out = sys.argv[1]
window = Gtk.Window(title="Enhanced dictation target")
entry = Gtk.Entry()
def changed(field):
    with open(out, "w") as f:
        f.write(field.get_text())
entry.connect("changed", changed)
window.add(entry)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
PY
pids+=($!)
target=""
for _ in $(seq 100); do
  target=$(xdotool search --onlyvisible --name '^Enhanced dictation target$' 2>/dev/null | head -n 1) && [ -n "$target" ] && break
  sleep 0.1
done
[ -n "$target" ] || fail "the target window did not appear"

"$binary" >"$work/mirelo.log" 2>&1 &
app=$!
pids+=("$app")
log=$XDG_STATE_HOME/com.mirelo.app/Mirelo.log
for _ in $(seq 200); do
  grep -q "page ready" "$log" 2>/dev/null && break
  kill -0 "$app" 2>/dev/null || fail "the program exited"
  sleep 0.05
done
grep -q "page ready" "$log" 2>/dev/null || fail "the page did not come up"
sleep 1.5  # the page loads the model once it knows the agreement is accepted

espeak-ng -w "$work/speech.wav" "hello world, this is a dictation test"
xdotool windowfocus --sync "$target"
xdotool key grave
sleep 0.5
paplay --device=mirelo_test_sink --latency-msec=200 "$work/speech.wav"
sleep 0.3
xdotool key grave

typed=""
for _ in $(seq 200); do
  typed=$(cat "$work/typed.txt" 2>/dev/null || true)
  [ -n "$typed" ] && break
  sleep 0.1
done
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
echo "enhanced dictation pasted: \"$typed\""
