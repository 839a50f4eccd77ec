#!/usr/bin/env bash
# The memory of the page's web process over many dictations in a row, through the real program on
# the tiny test model: each dictation is a hotkey tap, a short sound into the virtual microphone, a
# second tap and the transcript pasted into another application's field, waited for until the pill
# has left the cycle before the next one. Every SAMPLE_EVERY dictations the resident (RSS) and
# proportional (PSS) memory of WebKitWebProcess and of the program, and the web process's own
# anonymous memory and the number of files it holds open, are sampled from /proc; at the end the
# samples are printed with the growth per dictation over the first and the second half of the run,
# which tells a process that levels off from one that keeps what each dictation leaves behind.
# Usage: backend/bench/web_memory_bench.sh [BUILD-DIR] [DICTATIONS]   (default build, 1000)
# SAMPLE_EVERY=N samples every N dictations (default 25); SOUND_SECONDS=S is the length of the
# sound recorded per dictation (default 0.6); SAMPLES=FILE also writes the samples there (TSV).
# Needs the test services (scripts/ci-services start DIR; source DIR/env). Not part of the tests.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
dictations=${2:-1000}
every=${SAMPLE_EVERY:-25}
sound_seconds=${SOUND_SECONDS:-0.6}
binary=$build/bin/mirelo
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

# shellcheck source=../tests/integration/fresh_session.sh
source "$source_dir/backend/tests/integration/fresh_session.sh"
# shellcheck source=../tests/integration/dictation_steps.sh
source "$source_dir/backend/tests/integration/dictation_steps.sh"
fresh_session web-memory-bench
install_tiny_model "$source_dir"
store_eula_acceptance "$source_dir"
start_target_field "Dictation target"
start_mirelo "$binary"

web_process() {
  web=$(pgrep -P "$app" -f WebKitWebProcess | head -n 1 || true)
  [ -n "$web" ]
}
wait_for 60 "no web process below the program" web_process

# A sound with energy, which the tiny model reads as "hello world", with a little silence after it
# so that all of it has passed through the microphone's pipeline once the player returns.
sox -n -r 48000 -c 1 "$work/sound.wav" synth "$sound_seconds" pinknoise vol 0.5 pad 0 0.15 2>/dev/null

# "rss_kB pss_kB" of a process.
memory_of() {
  awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { print r, p }' "/proc/$1/smaps_rollup"
}
# Its resident memory of its own (heap, stacks, anonymous mappings): unlike RSS and PSS, it does
# not move with the libraries that other processes load or share.
anonymous_of() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status"; }
count_lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# One dictation; waits until its text is in the field and the pill has left the cycle (a press
# while the page still pastes would be ignored, and the samples are taken between cycles).
dictate() {
  local before
  before=$(count_lines "$work/typed.txt.times")
  dictate_sound "$work/sound.wav" 20
  landed() { [ "$(count_lines "$work/typed.txt.times")" -gt "$before" ]; }
  wait_for 60 "no text landed after dictation $n" landed
  wait_for 30 "the paste of dictation $n did not end" pill_idle
}

samples=$work/samples.tsv
printf 'dictations\tweb_rss_kB\tweb_pss_kB\tprogram_rss_kB\tprogram_pss_kB\tseconds\tweb_fds\tweb_anon_kB\n' >"$samples"
sample() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$(memory_of "$web" | tr ' ' '\t')" "$(memory_of "$app" | tr ' ' '\t')" "$SECONDS" \
    "$(find "/proc/$web/fd" -mindepth 1 -maxdepth 1 | wc -l)" "$(anonymous_of "$web")" >>"$samples"
}
# One dictation before the first sample: the first one loads what every later one reuses (and a
# press before the model is loaded only shows a toast, which start_recording presses away).
n=0
dictate
SECONDS=0
sample 0
for n in $(seq 1 "$dictations"); do
  kill -0 "$web" 2>/dev/null || fail "the web process went away"
  dictate
  if ((n % every == 0)); then sample "$n"; fi
done
took=$SECONDS

[ -z "${SAMPLES:-}" ] || cp "$samples" "$SAMPLES"
printf '\nload average: %s; %d dictations in %d s (%.2f s each)\n\n' "$(cut -d' ' -f1-3 /proc/loadavg)" \
  "$dictations" "$took" "$(awk -v t="$took" -v n="$dictations" 'BEGIN { print t / n }')"
column -t "$samples"
/usr/bin/python3 - "$samples" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])][1:]
rows = [[float(v) for v in row] for row in rows]
def growth(column, first, last):
    part = [r for r in rows if first <= r[0] <= last]
    if len(part) < 2:
        return float("nan")
    # Least-squares slope, kB per dictation.
    n = len(part); xs = [r[0] for r in part]; ys = [r[column] for r in part]
    mx, my = sum(xs) / n, sum(ys) / n
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
end = rows[-1][0]
print()
for name, column in (("web process RSS", 1), ("web process PSS", 2), ("web process anon", 7), ("program RSS", 3),
                     ("program PSS", 4)):
    print("%-17s %8.1f MB -> %8.1f MB (peak %.1f MB); growth per dictation: first half %6.1f kB, second half %6.1f kB"
          % (name, rows[0][column] / 1024, rows[-1][column] / 1024, max(r[column] for r in rows) / 1024,
             growth(column, 0, end / 2), growth(column, end / 2, end)))
PY
