#!/usr/bin/env bash
# Whoever builds the product supplies the asset host and the model digests as build settings: a
# tree configured with other values builds them into the download table, and a digest that is not
# 64 lower-case hexadecimal digits stops the configuration.
set -euo pipefail
source_dir=${1:?usage: model_settings_test.sh SOURCE-DIR}
work=$(mktemp -d /tmp/mirelo-settings-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

names=(tokens.txt decoder.int8.onnx joiner.int8.onnx encoder.int8.onnx.part1 encoder.int8.onnx.part2 encoder.int8.onnx.part3)
settings=(TOKENS DECODER JOINER ENCODER_PART1 ENCODER_PART2 ENCODER_PART3)
host=127.0.0.1:8443
args=(-DMIRELO_MODEL_ASSET_HOST="$host")
expected="host $host"
for i in "${!names[@]}"; do
  printf 'contents of %s\n' "${names[i]}" >"$work/${names[i]}"
  digest=$(sha256sum "$work/${names[i]}" | cut -d' ' -f1)
  args+=(-DMIRELO_MODEL_SHA256_${settings[i]}="$digest")
  expected+=$'\n'"${names[i]} $digest"
done

configure() {
  cmake -S "$source_dir" -B "$work/build" -G Ninja -DMIRELO_BUILD_TESTS=OFF -DMIRELO_BUILD_BENCH=OFF "$@" \
    >"$work/configure.log" 2>&1
}
configure "${args[@]}" || { cat "$work/configure.log" >&2; fail "configuring with the settings failed"; }
cmake --build "$work/build" --target mirelo_model_settings_probe >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log" >&2; fail "building the probe failed"; }
seen=$("$work/build/bin/mirelo_model_settings_probe")
[ "$seen" = "$expected" ] || fail "the build took $seen"$'\n'"instead of $expected"

if configure -DMIRELO_MODEL_SHA256_JOINER=ABC; then fail "a malformed digest was accepted"; fi
grep -q "MIRELO_MODEL_SHA256_JOINER must be 64 lower-case hexadecimal digits" "$work/configure.log" ||
  { cat "$work/configure.log" >&2; fail "the refusal does not name the setting"; }
echo "model settings: 2 passed, 0 failed"
