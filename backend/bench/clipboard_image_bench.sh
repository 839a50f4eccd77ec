#!/usr/bin/env bash
# What a dictation costs when another program holds a huge image on the clipboard: a 20000x20000
# PNG of rows of zeros (1.6 GB of pixels, 1.5 MB of file), offered by xclip as image/png, then
# whole dictations through the real program on the tiny test model. For each dictation:
#   - stop → text: from the tap that stops the recording to the transcript in another application's
#     field (the paste takes the clipboard's snapshot before it puts the text there);
#   - the program's peak memory so far (VmHWM) and what it holds once the clipboard is restored (VmRSS);
#   - whether the clipboard offers the owner's very PNG afterwards (read with xclip, as another
#     program would paste it).
# Usage: backend/bench/clipboard_image_bench.sh [BUILD-DIR] [RUNS]  (default build, 2)
# SIZE=WIDTHxHEIGHT picks another image size. Needs the test services (scripts/ci-services start DIR;
# source DIR/env). Not part of the tests.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
runs=${2:-2}
size=${SIZE:-20000x20000}
binary=$build/bin/mirelo
[ -x "$binary" ] || { echo "$binary is not built" >&2; exit 1; }
: "${DISPLAY:?needs the test services}" "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

# shellcheck source=../tests/integration/fresh_session.sh
source "$source_dir/backend/tests/integration/fresh_session.sh"
# shellcheck source=../tests/integration/dictation_steps.sh
source "$source_dir/backend/tests/integration/dictation_steps.sh"
fresh_session clipboard-image-bench

# The image: one IDAT of zero rows at zlib's best level, written row by row (no 1.6 GB buffer).
/usr/bin/python3 - "$work/huge.png" "${size%x*}" "${size#*x}" <<'PY'
import struct, sys, zlib
path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
packer, row, idat = zlib.compressobj(9), bytes(width * 4 + 1), []
for _ in range(height):
    idat.append(packer.compress(row))
idat.append(packer.flush())
with open(path, "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
              + chunk(b"IDAT", b"".join(idat)) + chunk(b"IEND", b""))
PY
png_bytes=$(stat -c %s "$work/huge.png")

install_tiny_model "$source_dir"
store_eula_acceptance "$source_dir"
start_target_field "Clipboard image target"
start_mirelo "$binary"
for _ in $(seq 200); do
  grep -q "\[engine\] model loaded\|engine.*loaded" "$log" 2>/dev/null && break
  sleep 0.05
done
espeak-ng -s 150 -w "$work/words.wav" "hello world, this is a dictation test"
sox "$work/words.wav" "$work/speech.wav" pad 0 1

kb_of() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$app/status"; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.0f", kb / 1024 }'; }
# Taps the hotkey through XTest; prints the monotonic time just before the key goes down.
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
owner_gone() { ! _running "$owner"; }

printf 'image %s, PNG of %d bytes; program at start: peak %s MB\n' "$size" "$png_bytes" "$(mb "$(kb_of VmHWM)")"
printf '%-4s %14s %16s %22s %s\n' run "stop→text ms" "peak (VmHWM) MB" "held after restore MB" "clipboard afterwards"
xdotool windowfocus --sync "$target"
for run in $(seq "$runs"); do
  xclip -quiet -selection clipboard -t image/png -i "$work/huge.png" >/dev/null 2>&1 &
  owner=$!
  pids+=("$owner")
  xclip_owns() { [ "$(xclip -o -selection clipboard -t TARGETS 2>/dev/null)" = "$(printf 'TARGETS\nimage/png')" ]; }
  wait_for 30 "xclip did not take the clipboard" xclip_owns
  : > "$work/typed.txt.times"
  wait_for 60 "the pill did not come back from its last cycle" pill_idle
  wait_for 90 "the hotkey did not start a recording" start_recording
  paplay --device=mirelo_test_sink --latency-msec=200 "$work/speech.wav"
  stop=$(tap_hotkey)
  landed=""
  for _ in $(seq 12000); do
    landed=$(awk 'NF > 1 { print $1; exit }' "$work/typed.txt.times")
    [ -n "$landed" ] && break
    sleep 0.01
  done
  [ -n "$landed" ] || fail "no text landed within 120 s"
  # The restore follows the keystroke by 300 ms; the program owns the clipboard once xclip has let go.
  wait_for 120 "xclip kept the clipboard" owner_gone
  sleep 1
  held=$(kb_of VmRSS)
  if timeout 120 xclip -o -selection clipboard -t image/png >"$work/back.png" 2>/dev/null &&
    cmp -s "$work/huge.png" "$work/back.png"; then
    afterwards="the same PNG"
  else
    afterwards="not the same PNG ($(stat -c %s "$work/back.png") bytes of image/png)"
  fi
  printf '%-4s %14.0f %16s %22s %s\n' "$run" "$(awk -v a="$stop" -v b="$landed" 'BEGIN { print (b - a) * 1000 }')" \
    "$(mb "$(kb_of VmHWM)")" "$(mb "$held")" "$afterwards"
  xdotool key ctrl+a BackSpace
  sleep 1
done
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
