#!/usr/bin/env bash
# The start-up update check and remote configuration through the real program, against local
# stand-ins of the asset host reached over HTTPS through a proxy:
#  1. with "auto_update_enabled": false, no connection at all leaves the program at start-up;
#  2. with the defaults, nothing leaves before 5 s; then the version file and the remote
#     configuration are fetched, "last_update_check" and "remoteDefaultEnhancerModel" are stored;
#  3. against a hostile host whose version file and remote configuration each run to 50 MB, both
#     fetches fail with a warning, no log line passes the bound of what it may quote, the log file
#     stays within its rotation size and the program's memory does not follow the documents.
set -euo pipefail
binary=${1:?usage: online_startup_test.sh PATH-OF-MIRELO SOURCE-DIR}
source_dir=${2:?usage: online_startup_test.sh PATH-OF-MIRELO SOURCE-DIR}
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=online_services.sh
source "$here/online_services.sh"
fresh_session online-startup
logs+=("$HOME/.local/state/com.mirelo.app/Mirelo.log")
start_online_services "$source_dir"
cat >"$online/routes.json" <<'JSON'
{"/version.json": {"body": "{\"version\": \"v2.5.0\"}"},
 "/remote-config.json": {"body": "{\"defaultEnhancerModel\": \"lab/model-2:free\"}"}}
JSON
config=$XDG_CONFIG_HOME/com.mirelo.app/config.json
log=$XDG_STATE_HOME/com.mirelo.app/Mirelo.log
mkdir -p "$(dirname "$config")"

now() { date +%s.%N; }
seconds_since() { /usr/bin/python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$1" "$(now)"; }

# Starts the program and waits for its page; sets `app` and `started`.
start_program() {
  if [ -f "$log" ]; then : >"$log"; fi
  started=$(now)
  "$binary" >>"$work/mirelo.log" 2>&1 &
  app=$!
  pids+=("$app")
  wait_for 60 "the page did not come up" page_ready
}
page_ready() {
  kill -0 "$app" 2>/dev/null || fail "the program exited"
  grep -q "page ready" "$log" 2>/dev/null
}
stop_program() {
  kill "$app"
  wait "$app" 2>/dev/null || true
}

# 1. Automatic checks off: run well past the 5 s delay, and nothing may have connected.
printf '{"auto_update_enabled": false}' >"$config"
start_program
while [ "$(/usr/bin/python3 -c "print(int($(seconds_since "$started") < 9))")" = 1 ]; do sleep 0.2; done
[ ! -s "$online/connects.log" ] || fail "a connection left with automatic checks off: $(cat "$online/connects.log")"
/usr/bin/python3 -c 'import json, sys; c = json.load(open(sys.argv[1])); assert c["auto_update_enabled"] is False and "last_update_check" not in c' "$config" ||
  fail "the settings changed: $(cat "$config")"
stop_program

# 2. Defaults: both fetches, and neither before 5 s.
printf '{}' >"$config"
start_program
page_at=$(seconds_since "$started")
both_fetched() {
  kill -0 "$app" 2>/dev/null || fail "the program exited"
  grep -q "remoteDefaultEnhancerModel" "$config" 2>/dev/null && grep -q "last_update_check" "$config" 2>/dev/null
}
wait_for 120 "the start-up fetches did not both land in the settings" both_fetched
/usr/bin/python3 - "$online/requests.log" "$config" "$started" "$online/connects.log" <<'PY' || fail "the start-up fetches are not as expected"
import json, sys, time
connects = [line.split() for line in open(sys.argv[4])]
assert len(connects) == 2 and all(host.endswith(":443") for _, host in connects), connects
first = min(float(at) for at, _ in connects) - float(sys.argv[3])
assert first >= 5.0, f"the first connection left {first:.2f}s after start, before the 5 s delay"
requests = [json.loads(line) for line in open(sys.argv[1])]
paths = sorted(r["path"] for r in requests)
assert paths == ["/remote-config.json", "/version.json"], paths
assert all(r["method"] == "GET" and r["headers"].get("User-Agent") == "Mirelo/1.0" for r in requests), requests
config = json.load(open(sys.argv[2]))
assert config["remoteDefaultEnhancerModel"] == "lab/model-2:free", config
assert abs(config["last_update_check"] - time.time()) < 120, config
PY
stop_program

# 3. A hostile host: a version file that is one 50 MB JSON string, and a remote configuration
# whose model id runs to 50 MB.
/usr/bin/python3 - "$online" <<'PY'
import json, os, sys
online = sys.argv[1]
with open(os.path.join(online, "version.json"), "w") as f:
    f.write('"v' + "9" * 50_000_000 + '"')
with open(os.path.join(online, "remote-config.json"), "w") as f:
    f.write('{"defaultEnhancerModel": "a/b ' + "m" * 50_000_000 + '"}')
routes = {"/version.json": {"file": os.path.join(online, "version.json")},
          "/remote-config.json": {"file": os.path.join(online, "remote-config.json")}}
with open(os.path.join(online, "routes.json.new"), "w") as f:
    json.dump(routes, f)
os.replace(os.path.join(online, "routes.json.new"), os.path.join(online, "routes.json"))
PY
printf '{}' >"$config"
start_program
# The peak of the program's resident memory, in kB, from the page's start on.
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$app/status"; }
echo 5 >"/proc/$app/clear_refs"
ready_peak=$(peak_kb)
both_failed() {
  kill -0 "$app" 2>/dev/null || fail "the program exited"
  grep -q "\[updater\] startup check failed" "$log" && grep -q "\[remote-config\] fetch failed" "$log"
}
wait_for 120 "the hostile documents did not both end in a warning" both_failed
after_peak=$(peak_kb)
/usr/bin/python3 - "$log" "$ready_peak" "$after_peak" <<'PY' || fail "the hostile documents were not kept within bounds"
import os, sys
log, ready, after = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = os.path.getsize(log)
assert size <= 1_000_000, f"the live log file holds {size} bytes"
longest = max(len(line) for line in open(log, "rb"))
# The line's own prefix and tag, and at most 1024 bytes quoted from outside.
assert longest <= 1024 + 200, f"a log line of {longest} bytes"
grown = (after - ready) / 1024
assert grown < 100, f"the program's memory peaked {grown:.0f} MB above its level at the page's start"
print(f"hostile documents: longest log line {longest} bytes, log {size} bytes, memory peak +{grown:.1f} MB")
PY
stop_program
echo "start-up fetches done; page ready after ${page_at}s"
