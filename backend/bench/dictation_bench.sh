#!/usr/bin/env bash
# Whole dictations through the real program on the tiny test model, and what they cost:
#   - stop → text: from the tap that stops a recording to the transcript in another application's
#     field, for recordings of about 3.6, 10.8 and 61 s, split into the decode (the program's own
#     "[transcribe] … in Xs" line), the 40 ms paste wait and everything else;
#   - the same stop → text split into its steps, from the monotonic marks that the program and its
#     web process write when MIRELO_TIMING_MARKS names a file (backend/src/timing_marks.h);
#   - CPU of the program and its web processes per 10 s of recording and per 10 s idle.
# Usage: backend/bench/dictation_bench.sh [BUILD-DIR] [RUNS] [cpu [hwlike]]  (default build, 5)
# The marks exist only in a benchmark build (CMake option MIRELO_TIMING_MARKS). A BUILD-DIR
# configured with it is run as it is; for any other the bench configures its own benchmark build
# beside it, BUILD-DIR-timing-marks (same generator, build type, compilers and launchers), brings
# that build's program up to date and runs it.
# LENGTHS="10.8 61" picks the recording lengths (seconds; default "3.6 10.8 61"); KEEP_MARKS=DIR
# keeps every run's marks there.
# With `cpu` only the CPU figures are taken: RUNS times, alternately, 10 s idle and 10 s of a recording
# with speech playing into the microphone (from 1 s after the tap), and their medians are printed,
# beside the CPU of parecord recording the same microphone at the program's fragment size in the same
# 10 s: what any PulseAudio client pays for that microphone.
# The services' microphone is kept running in 10 ms blocks by their loopback, and the server hands
# every block to every recorder, so there each client wakes ~200 times a second whatever it asks for.
# `hwlike` records instead from a microphone of the bench's own that nothing else keeps running: like
# a sound card's, it posts as often as its recorders' latency asks.
# Needs the test services (scripts/ci-services start DIR; source DIR/env). Not part of the tests.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
runs=${2:-5}
mode=${3:-all}
mic=${4:-services}
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ -f "$build/CMakeCache.txt" ] || { echo "$build is not a configured build" >&2; exit 1; }
if [ "$(cache_value MIRELO_TIMING_MARKS)" != ON ]; then
  marks_build=$build-timing-marks
  if [ ! -f "$marks_build/CMakeCache.txt" ]; then
    settings=(-G "$(cache_value CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE="$(cache_value CMAKE_BUILD_TYPE)")
    for name in CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER; do
      value=$(cache_value $name)
      [ -z "$value" ] || settings+=("-D$name=$value")
    done
    cmake -S "$source_dir" -B "$marks_build" "${settings[@]}" -DMIRELO_TIMING_MARKS=ON \
      -DMIRELO_BUILD_TESTS=OFF -DMIRELO_BUILD_BENCH=OFF >/dev/null
  fi
  echo "building the benchmark's program in $marks_build" >&2
  if ! output=$(cmake --build "$marks_build" --target mirelo 2>&1); then
    tail -n 40 <<<"$output" >&2
    exit 1
  fi
  build=$marks_build
fi
binary=$build/bin/mirelo
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

# shellcheck source=../tests/integration/fresh_session.sh
source "$source_dir/backend/tests/integration/fresh_session.sh"
# shellcheck source=../tests/integration/dictation_steps.sh
source "$source_dir/backend/tests/integration/dictation_steps.sh"
fresh_session dictation-bench
sink=mirelo_test_sink source=mirelo_test_mic player_ms=20
if [ "$mic" = hwlike ]; then
  # The player asks for a long latency so that it does not set the null sink's pace either.
  sink=mirelo_bench_sink source=mirelo_bench_mic player_ms=200
  sink_module=$(pactl load-module module-null-sink sink_name=$sink sink_properties=device.description=Mirelo_bench_sink)
  source_module=$(pactl load-module module-remap-source source_name=$source master=$sink.monitor \
    source_properties=device.description=Mirelo_bench_microphone)
  pactl set-default-source $source
  on_exit+=("pactl set-default-source mirelo_test_mic; pactl unload-module $source_module; pactl unload-module $sink_module")
fi
install_tiny_model "$source_dir"
store_eula_acceptance "$source_dir"
# The field notes the monotonic time of every change in "$work/typed.txt.times".
start_target_field "Dictation target"
marks=$work/marks.txt
export MIRELO_TIMING_MARKS=$marks
start_mirelo "$binary"
for _ in $(seq 200); do
  grep -q "\[engine\] model loaded\|engine.*loaded" "$log" 2>/dev/null && break
  sleep 0.05
done

# CPU seconds (user + system) of the program and every process below it.
cpu_of_tree() {
  /usr/bin/python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1]); tick = os.sysconf("SC_CLK_TCK")
parent, cpu = {}, {}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        continue
    fields = stat[stat.rindex(")") + 2:].split()
    parent[int(pid)] = int(fields[1])
    cpu[int(pid)] = (int(fields[11]) + int(fields[12])) / tick
def under(pid):
    while pid in parent:
        if pid == root: return True
        pid = parent[pid]
    return False
print("%.3f" % sum(c for p, c in cpu.items() if under(p)))
PY
}
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
now() { /usr/bin/python3 -c 'import time; print("%.6f" % time.monotonic())'; }
median() {  # median [PRINTF-FORMAT] (default %.1f)
  sort -g | awk -v format="${1:-%.1f}" '{ a[NR] = $1 } END { if (NR == 0) print "-"; else printf format, (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'
}

# Taps the hotkey through XTest and prints the monotonic time just before the key goes down, so
# that the tool's own start (tens of ms on a loaded machine) is not counted as the program's.
tap_hotkey() {
  /usr/bin/python3 -c '
import ctypes, time
x11 = ctypes.CDLL("libX11.so.6"); xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x11.XOpenDisplay(None)
code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(b"grave"))
x11.XSync(display, 0)
at = time.monotonic()
xtst.XTestFakeKeyEvent(display, code, 1, 0)
xtst.XTestFakeKeyEvent(display, code, 0, 0)
x11.XSync(display, 0)
print("%.6f" % at)
'
}

# The steps of one stop → text, in order: name, then the mark that ends the step. Each mark is the
# first of its name after the mark of the step before; "landed" is the text in the field.
STEPS='
tap → the program sees the hotkey|program: hotkey pressed
page: hotkey event → stop_capture sent|page: sends stop_capture
stop_capture call page → program|program: body read stop_capture
stop_capture: samples taken|program: samples taken
stop_capture: resampled|program: resampled
stop_capture: answer built|program: answer ready
bytes back end → page: memory file written|program: answer sent
bytes back end → page: message|page: answer arrives
bytes back end → page: read into the page|page: answer read
page: recording → transcribe_pcm sent|page: sends transcribe_pcm
bytes page → back end (memory file, message, read)|program: body read transcribe_pcm
transcribe: EULA gate|program: transcribe gate passed
transcribe: samples copied, to the decoder|program: decode starts
decode|program: decode ends
transcribe: after the decode → answer|program: answer ready
transcript back end → page|page: answer arrives
page: transcript → paste_text sent|page: sends paste_text
paste_text call page → program|program: body read paste_text
paste: EULA gate, last transcript|paste: gate passed
paste: clipboard saved|paste: snapshot taken
paste: transcript on the clipboard|paste: clipboard set
paste: settle wait|paste: settled
paste: keystroke|paste: keystroke posted
keystroke → text in the field|landed
'

# steps_of_run SECONDS STOP LANDED < marks: one line "SECONDS step=ms ..." (tab-separated).
steps_of_run() {
  STEPS=$STEPS /usr/bin/python3 -c '
import os, sys
seconds, at, landed = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
marks = []
for line in sys.stdin:
    stamp, _, what = line.rstrip("\n").partition(" ")
    name = what.rsplit(" ", 1)[0] if what.rsplit(" ", 1)[-1].isdigit() else what
    marks.append((float(stamp), name))
marks.sort()
out = [seconds]
for step in filter(None, os.environ["STEPS"].split("\n")):
    label, end = step.split("|")
    if end == "landed":
        found = landed
    else:
        found = next((t for t, name in marks if name == end and t >= at), None)
    if found is None:
        out.append(label + "=-")
        continue
    out.append("%s=%.2f" % (label, (found - at) * 1000))
    at = found
print("\t".join(out))
' "$@"
}

# decode_of_run STOP < marks: seconds from the first "program: decode starts" after STOP to the
# "program: decode ends" after it, or nothing.
decode_of_run() {
  awk -v at="$1" '$1 >= at && $2 " " $3 " " $4 == "program: decode starts" && !s { s = $1 }
    s && $2 " " $3 " " $4 == "program: decode ends" { printf "%.6f", $1 - s; exit }'
}

# fresh_memory_ms BYTES: median ms to touch BYTES of memory the process never touched before, on
# this machine. Every copy of a recording into a new buffer pays it once, whatever the copy does.
fresh_memory_ms() {
  /usr/bin/python3 - "$1" <<'PY'
import ctypes, mmap, statistics, sys, time
size = int(sys.argv[1]); libc = ctypes.CDLL(None); times = []
for _ in range(7):
    area = mmap.mmap(-1, size)
    address = ctypes.addressof(ctypes.c_char.from_buffer(area))
    start = time.monotonic(); libc.memset(ctypes.c_void_p(address), 1, ctypes.c_size_t(size))
    times.append((time.monotonic() - start) * 1000)
    del address; area.close()
print("%.2f" % statistics.median(times))
PY
}

# print_steps < steps: the median of every step for every recording length.
print_steps() {
  STEPS=$STEPS /usr/bin/python3 -c '
import os, statistics, sys
labels = [s.split("|")[0] for s in filter(None, os.environ["STEPS"].split("\n"))]
runs = {}
for line in sys.stdin:
    fields = line.rstrip("\n").split("\t")
    runs.setdefault(fields[0], []).append(dict(f.split("=", 1) for f in fields[1:]))
lengths = list(runs)
print("%-52s" % "step" + "".join("%12s" % (s + " s") for s in lengths))
for label in labels:
    cells = []
    for s in lengths:
        values = [float(r[label]) for r in runs[s] if r.get(label, "-") != "-"]
        cells.append("%12.2f" % statistics.median(values) if values else "%12s" % "-")
    print("%-52s" % label + "".join(cells))
'
}

if [ "$mode" = cpu ]; then
  espeak-ng -s 150 -w "$work/speech.wav" "hello world, this is a dictation test"
  sox "$work/speech.wav" "$work/speech-cpu.wav" repeat 40 trim 0 11.5 2>/dev/null
  xdotool windowfocus --sync "$target"
  idle=() recording=() reference=() loads=()
  # The program's fragment: the capture layer's FRAGMENT_USEC.
  fragment_ms=$(sed -n 's/.*FRAGMENT_USEC = \([0-9]*\) \* PA_USEC_PER_MSEC.*/\1/p' \
    "$source_dir/backend/platform/linux/pulse_audio_host.cpp")
  sleep 2
  for run in $(seq "$runs"); do
    loads+=("$(cut -d' ' -f1 /proc/loadavg)")
    cpu_start=$(cpu_of_tree "$app")
    sleep 10
    idle+=("$(printf %.3f "$(calc "$(cpu_of_tree "$app") - $cpu_start")")")
    : > "$work/typed.txt.times"
    xdotool key grave
    paplay --device=$sink --latency-msec=$player_ms "$work/speech-cpu.wav" &
    player=$!
    parecord --device=$source --latency-msec="$fragment_ms" --format=float32le /dev/null &
    recorder=$!
    sleep 1
    cpu_start=$(cpu_of_tree "$app") reference_start=$(cpu_of_tree "$recorder")
    start=$(now)
    sleep 10
    recording+=("$(printf %.3f "$(calc "($(cpu_of_tree "$app") - $cpu_start) * 10 / ($(now) - $start)")")")
    reference+=("$(printf %.3f "$(calc "($(cpu_of_tree "$recorder") - $reference_start) * 10 / ($(now) - $start)")")")
    kill "$recorder"
    wait "$player" "$recorder" 2>/dev/null || true
    xdotool key grave
    for _ in $(seq 600); do
      [ -n "$(awk 'NF > 1 { print $1; exit }' "$work/typed.txt.times")" ] && break
      sleep 0.01
    done
    xdotool key ctrl+a BackSpace
    sleep 2
  done
  printf 'load average at the runs: %s (now %s)\n' "${loads[*]}" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf 'CPU of the program and its web processes, s per 10 s: recording %s (runs: %s), idle %s (runs: %s)\n' \
    "$(printf '%s\n' "${recording[@]}" | median %.3f)" "${recording[*]}" "$(printf '%s\n' "${idle[@]}" | median %.3f)" "${idle[*]}"
  printf 'reference: parecord on the same microphone (%s), %s ms fragments, s per 10 s: %s (runs: %s)\n' \
    "$source" "$fragment_ms" "$(printf '%s\n' "${reference[@]}" | median %.3f)" "${reference[*]}"
  exit 0
fi

sleep 2
idle_start=$(cpu_of_tree "$app")
sleep 10
idle_cpu=$(calc "$(cpu_of_tree "$app") - $idle_start")

xdotool windowfocus --sync "$target"
declare -A totals decodes others
recording_cpu=()
lengths=${LENGTHS:-3.6 10.8 61}
: > "$work/steps.txt"
for seconds in $lengths; do
  espeak-ng -s 150 -w "$work/speech.wav" "hello world, this is a dictation test"
  sox "$work/speech.wav" "$work/speech-$seconds.wav" repeat 40 trim 0 "$seconds" 2>/dev/null
  for run in $(seq "$runs"); do
    : > "$work/typed.txt.times"
    lines_before=$(grep -c "\[transcribe\]" "$log" || true)
    xdotool key grave
    cpu_start=$(cpu_of_tree "$app")
    start=$(now)
    paplay --device=mirelo_test_sink --latency-msec=20 "$work/speech-$seconds.wav"
    elapsed=$(calc "$(now) - $start")
    if [ "$seconds" = 10.8 ]; then
      recording_cpu+=("$(calc "($(cpu_of_tree "$app") - $cpu_start) * 10 / $elapsed")")
    fi
    : > "$marks"
    stop=$(tap_hotkey)
    landed=""
    for _ in $(seq 600); do
      landed=$(awk 'NF > 1 { print $1; exit }' "$work/typed.txt.times")
      [ -n "$landed" ] && break
      sleep 0.01
    done
    [ -n "$landed" ] || fail "no text landed after a $seconds s recording"
    for _ in $(seq 100); do
      [ "$(grep -c "\[transcribe\]" "$log" || true)" -gt "$lines_before" ] && break
      sleep 0.01
    done
    # The decode from its marks when there are any: the log line rounds it to 10 ms.
    decode=$(decode_of_run "$stop" <"$marks")
    [ -n "$decode" ] || decode=$(grep "\[transcribe\]" "$log" | tail -n 1 | sed -n 's/.* in \([0-9.]*\)s.*/\1/p')
    total=$(calc "($landed - $stop) * 1000")
    totals[$seconds]+="$total "
    decodes[$seconds]+="$(calc "$decode * 1000") "
    others[$seconds]+="$(calc "$total - $decode * 1000 - 40") "
    steps_of_run "$seconds" "$stop" "$landed" <"$marks" >>"$work/steps.txt"
    [ -z "${KEEP_MARKS:-}" ] || cp "$marks" "$KEEP_MARKS/marks-$seconds-$run.txt"
    # Clear the field for the next run and let the pill settle.
    xdotool key ctrl+a BackSpace
    sleep 1
  done
done

printf '\nload average: %s\n\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %14s %12s %12s %22s\n' "recording" "stop→text ms" "decode ms" "wait ms" "rest (stop→text−decode−wait) ms"
for seconds in $lengths; do
  printf '%-12s %14s %12s %12s %22s\n' "$seconds s" \
    "$(tr ' ' '\n' <<<"${totals[$seconds]}" | sed '/^$/d' | median)" \
    "$(tr ' ' '\n' <<<"${decodes[$seconds]}" | sed '/^$/d' | median)" 40 \
    "$(tr ' ' '\n' <<<"${others[$seconds]}" | sed '/^$/d' | median)"
done
printf '\nstop → text by step, ms (medians; the marks are stamped where each step ends)\n'
print_steps <"$work/steps.txt"
printf '\nreference: the recording'"'"'s size of fresh memory touched once on this machine, ms:'
for seconds in $lengths; do
  printf ' %s s (%d bytes) %s;' "$seconds" "$(calc "$seconds * 64000" | cut -d. -f1)" \
    "$(fresh_memory_ms "$(calc "$seconds * 64000" | cut -d. -f1)")"
done
printf '\n'
printf '\nCPU of the program and its web processes: %.2f s per 10 s recording (median of %d), %.2f s per 10 s idle\n' \
  "$(printf '%s\n' "${recording_cpu[@]}" | median %.3f)" "${#recording_cpu[@]}" "$idle_cpu"
