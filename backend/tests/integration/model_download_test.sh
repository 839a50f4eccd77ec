#!/usr/bin/env bash
# The speech-model download of a build that is given an asset host and the digests of what that
# host serves. A second build tree of the program, configured like the tree under test but with a
# test host and the digests of the tiny model's files, fetches them over HTTPS from a local
# stand-in (through a CONNECT proxy, trusted through SSL_CERT_FILE) when the settings panel's
# "Download Model" is pressed:
#  1. the host serves a corrupted encoder part: the download is refused with the checksum text
#     (the part, the expected and the received digest); no encoder is assembled, so no model
#     counts as installed;
#  2. the host serves the right part: the next download fetches only the bad part and the one
#     never fetched, joins the encoder from its parts, and the four files hold the model's bytes;
#  3. the panel loads the downloaded model: dictated speech becomes its transcript.
# The second tree lives on between runs, so only the first run builds it from scratch.
set -euo pipefail
usage="usage: model_download_test.sh SOURCE-DIR SECOND-TREE [CMAKE-ARGS OF THE TREE UNDER TEST...]"
source_dir=${1:?$usage}
tree=${2:?$usage}
shift 2
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
# shellcheck source=online_services.sh
source "$here/online_services.sh"
fresh_session model-download

sha256() { sha256sum "$1" | cut -d' ' -f1; }

# What the asset host serves: the tiny model, its encoder cut in three as the download expects.
host=assets.mirelo.test
fixture=$source_dir/backend/tests/fixtures/tiny-model
served=$work/served
mkdir -p "$served"
cp "$fixture"/{tokens.txt,decoder.int8.onnx,joiner.int8.onnx} "$served/"
split -n 3 -a 1 --numeric-suffixes=1 "$fixture/encoder.int8.onnx" "$served/encoder.int8.onnx.part"
names=(tokens.txt decoder.int8.onnx joiner.int8.onnx encoder.int8.onnx.part1 encoder.int8.onnx.part2 encoder.int8.onnx.part3)
settings=(TOKENS DECODER JOINER ENCODER_PART1 ENCODER_PART2 ENCODER_PART3)
for name in "${names[@]}"; do [ -s "$served/$name" ] || fail "$name is empty"; done

# The same part with one byte changed in its middle.
bad_part=$work/encoder.int8.onnx.part2.corrupted
/usr/bin/python3 - "$served/encoder.int8.onnx.part2" "$bad_part" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0xFF
open(sys.argv[2], "wb").write(data)
PY

# The second tree: the settings of the tree under test, then the host and the digests; only the
# program and what it runs beside it are built.
args=("$@" -DMIRELO_BUILD_TESTS=OFF -DMIRELO_BUILD_BENCH=OFF -DMIRELO_MODEL_ASSET_HOST="$host")
for i in "${!names[@]}"; do args+=("-DMIRELO_MODEL_SHA256_${settings[i]}=$(sha256 "$served/${names[i]}")"); done
if [[ " $* " != *COMPILER_LAUNCHER* ]] && command -v ccache >/dev/null; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
logs+=("$work/build.log")
build_started=$SECONDS
cmake -S "$source_dir" -B "$tree" "${args[@]}" >"$work/build.log" 2>&1 || fail "configuring the second tree failed"
cmake --build "$tree" --target mirelo -j "${BUILD_JOBS:-3}" >>"$work/build.log" 2>&1 || fail "building the second tree failed"
echo "second tree configured and built in $((SECONDS - build_started)) s"
binary=$tree/bin/mirelo

start_online_services "$source_dir"
# Writes the routes: the start-up fetches, and every model file from `served` but part 2 from $1.
serve_model() {
  /usr/bin/python3 - "$online/routes.json" "$served" "$1" "${names[@]}" <<'PY'
import json, os, sys
routes_file, served, part2, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
routes = {"/version.json": {"body": "{\"version\": \"2.4.0\"}"}, "/remote-config.json": {"body": "{}"}}
for name in names:
    routes[f"/model/{name}"] = {"file": part2 if name == "encoder.int8.onnx.part2" else os.path.join(served, name)}
with open(routes_file + ".tmp", "w") as f:
    json.dump(routes, f)
os.replace(routes_file + ".tmp", routes_file)
PY
}
# The model files asked of the host so far, in order, and over which tunnels.
model_requests() {
  /usr/bin/python3 - "$online/requests.log" "$host" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    request = json.loads(line)
    if request["path"].startswith("/model/"):
        assert request["host"] == sys.argv[2] and request["method"] == "GET", request
        assert "Range" not in request["headers"], request
        print(request["path"][len("/model/"):])
PY
}

store_eula_acceptance "$source_dir"
start_mirelo "$binary"
model=$HOME/Library/Caches/parakeet-models/parakeet-tdt-0.6b-v3

settings_closed() { ! settings_open; }
# A second launch shows the settings panel of the running instance, or hides it when it shows.
toggle_settings() {
  "$binary" >>"$work/second.log" 2>&1 || fail "the second launch failed"
}
press_download() {
  wait_for 60 "the settings panel shows no \"Download Model\"" download_button_shown
  read -r bx by <<<"$button"
  # No --sync: it waits for the pointer to move, which it does not when already there.
  xdotool mousemove "$bx" "$by" click 1
}

# 1. A corrupted part: refused with the checksum text, and nothing assembled.
serve_model "$bad_part"
toggle_settings
press_download
refusal="[engine] model download failed: checksum encoder.int8.onnx.part2: expected $(sha256 "$served/encoder.int8.onnx.part2"), got $(sha256 "$bad_part")"
wait_for 120 "the corrupted part was not refused with the checksum text" grep -qF -- "$refusal" "$log"
[ "$(model_requests | tr '\n' ' ')" = "tokens.txt decoder.int8.onnx joiner.int8.onnx encoder.int8.onnx.part1 encoder.int8.onnx.part2 " ] ||
  fail "the refused download asked for: $(model_requests | tr '\n' ' ')"
for name in encoder.int8.onnx encoder.int8.onnx.assembling encoder.int8.onnx.part3; do
  [ ! -e "$model/$name" ] || fail "$name exists after the refused download"
done
leftovers=$(find "$model" -name '*.tmp')
[ -z "$leftovers" ] || fail "partial files were left: $leftovers"
for name in tokens.txt decoder.int8.onnx joiner.int8.onnx encoder.int8.onnx.part1; do
  cmp -s "$served/$name" "$model/$name" || fail "$model/$name does not hold what the host served"
done

# 2. The right part, and the user tries again: the files that passed their check stay, the rest
# is fetched.
serve_model "$served/encoder.int8.onnx.part2"
press_download
model_installed() {
  kill -0 "$app" 2>/dev/null || fail "the program exited"
  [ -f "$model/encoder.int8.onnx" ] && ! compgen -G "$model/encoder.int8.onnx.part*" >/dev/null
}
wait_for 120 "the model was not installed" model_installed
[ "$(model_requests | tail -n +6 | tr '\n' ' ')" = "encoder.int8.onnx.part2 encoder.int8.onnx.part3 " ] ||
  fail "the second download asked for: $(model_requests | tail -n +6 | tr '\n' ' ')"
for name in encoder.int8.onnx decoder.int8.onnx joiner.int8.onnx tokens.txt; do
  cmp -s "$fixture/$name" "$model/$name" || fail "$model/$name does not hold the model's bytes"
done
leftovers=$(find "$model" -type f ! -name encoder.int8.onnx ! -name decoder.int8.onnx ! -name joiner.int8.onnx ! -name tokens.txt)
[ -z "$leftovers" ] || fail "files besides the model were left: $leftovers"
tunnels=$(awk '{print $2}' "$online/connects.log" | sort -u | tr '\n' ' ')
[ "$tunnels" = "$host:443 " ] || fail "the program connected to $tunnels"

# 3. The panel loaded what it downloaded: with the panel closed, the hotkey records and the tiny
# model transcribes (a press before the load ends only shows "model not ready").
toggle_settings
wait_for 60 "the settings panel did not close" settings_closed
start_target_field "Model download target"
dictate_speech
wait_typed
[ "$typed" = "hello world " ] || fail "the target field holds \"$typed\", not the transcript"
echo "downloaded from $host: the corrupted part refused, the model assembled, loaded and dictating"
