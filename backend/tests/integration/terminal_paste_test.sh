#!/usr/bin/env bash
# A dictation into a terminal emulator, through the real program, on a desktop with a window manager
# (its own X server under openbox). The terminal runs `cat > FILE`; after the dictation the user
# types "X", Enter and Ctrl+D. The file must hold exactly the transcript followed by "X": a paste
# the terminal does not take (Ctrl+V reaches the shell's line editing as "quoted insert") leaves the
# transcript out and swallows the next key. The clipboard and the primary selection hold what they
# held before the dictation.
# Usage: terminal_paste_test.sh PATH-OF-MIRELO SOURCE-DIR xterm|urxvt|xfce4-terminal|kitty|alacritty
# Uses the session bus, keyring and PulseAudio of scripts/ci-services.
set -euo pipefail
binary=${1:?usage: terminal_paste_test.sh PATH-OF-MIRELO SOURCE-DIR TERMINAL}
source_dir=${2:?usage: terminal_paste_test.sh PATH-OF-MIRELO SOURCE-DIR TERMINAL}
terminal=${3:?usage: terminal_paste_test.sh PATH-OF-MIRELO SOURCE-DIR TERMINAL}
: "${DBUS_SESSION_BUS_ADDRESS:?needs the test services}" "${PULSE_SERVER:?needs the test services}"

here=$(dirname "$0")
# shellcheck source=fresh_session.sh
source "$here/fresh_session.sh"
# shellcheck source=dictation_steps.sh
source "$here/dictation_steps.sh"
fresh_session "terminal-$terminal"
logs+=("$XDG_STATE_HOME/com.mirelo.app/Mirelo.log" "$work/openbox.log" "$work/terminal.log")

out=$work/typed-in-terminal.txt
# The terminal, its WM_CLASS class name, and how it runs a command.
case "$terminal" in
  xterm) class=XTerm; run=(xterm -e) ;;
  urxvt) class=URxvt; run=(urxvt -e) ;;
  xfce4-terminal) class=Xfce4-terminal; run=(xfce4-terminal --disable-server -x) ;;
  kitty) class=kitty; run=(kitty --config NONE -o linux_display_server=x11) ;;
  alacritty) class=Alacritty; run=(alacritty -e) ;;
  *) fail "unknown terminal $terminal" ;;
esac
command -v "${run[0]}" >/dev/null || fail "$terminal is not installed (scripts/setup installs it)"

own_desktop 1280x800

# What the user had copied and selected before dictating, each held by a program of its own.
printf 'copied before' | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
clipboard_owner=$!
pids+=("$clipboard_owner")
printf 'selected before' | xclip -quiet -selection primary -i >/dev/null 2>&1 &
pids+=($!)
# xclip waits for ever when the owner changes under its request, as the program's does twice in a
# paste: each read gets a few seconds.
read_selection() { timeout 5 xclip -o -selection "$1" 2>/dev/null; }
holds() { [ "$(read_selection "$1")" = "$2" ]; }
wait_for 20 "the clipboard was not set" holds clipboard "copied before"
wait_for 20 "the primary selection was not set" holds primary "selected before"

install_tiny_model "$source_dir"
store_eula_acceptance "$source_dir"
start_mirelo "$binary"

"${run[@]}" sh -c 'exec cat > "$1"' sh "$out" >"$work/terminal.log" 2>&1 &
terminal_pid=$!
pids+=("$terminal_pid")
terminal_window() {
  target=$(xdotool search --onlyvisible --class "^$class\$" 2>/dev/null | head -n 1)
  [ -n "$target" ] && [ -e "$out" ]
}
wait_for 60 "the terminal did not come up" terminal_window
xdotool windowactivate --sync "$target" 2>/dev/null || true
focused() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$target" ]; }
wait_for 20 "the terminal did not get the focus" focused

dictate_speech
# The paste is over once the program has taken the clipboard for the transcript (its previous
# owner has gone) and put back what it held: only then does the user type on.
pasted() { ! kill -0 "$clipboard_owner" 2>/dev/null && holds clipboard "copied before"; }
wait_for 60 "the program did not paste and restore the clipboard" pasted
xdotool key --window 0 X Return ctrl+d
ended() { ! kill -0 "$terminal_pid" 2>/dev/null; }
wait_for 30 "cat did not end at Ctrl+D (the terminal still runs)" ended

typed=$(cat "$out"; printf .)
typed=${typed%.}
[ "$typed" = $'hello world X\n' ] || fail "the file holds $(printf '%q' "$typed"), not the transcript followed by X"
holds clipboard "copied before" || fail "the clipboard holds \"$(read_selection clipboard)\""
holds primary "selected before" || fail "the primary selection holds \"$(read_selection primary)\""
echo "dictated into $terminal: $(printf '%q' "$typed")"
