#!/bin/bash
# Records the bytes a real terminal (a tmux pane) sends for each key the replay tests use:
# a raw-mode reader in the pane takes one read per key and its bytes are written as hex.
# Run once; the output (tmux_keys.tsv) is committed. Needs tmux.
set -euo pipefail
out="${1:-$(dirname "$0")/tmux_keys.tsv}"
work="$(mktemp -d)"
sock="vesk-keyrec-$$"
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
printf 'set -s escape-time 0\nset -g status off\n' > "$work/tmux.conf"
tmux -L "$sock" -f "$work/tmux.conf" new-session -d -x 100 -y 30 /bin/sh
# name, then the tmux key names sent for it
keys=(
  "ctrl_c C-c" "esc Escape" "enter Enter" "tab Tab" "backtab BTab" "backspace BSpace"
  "up Up" "down Down" "pageup PPage" "pagedown NPage" "ctrl_end C-End"
  "ctrl_r C-r" "ctrl_s C-s" "ctrl_o C-o" "ctrl_y C-y" "ctrl_n C-n" "ctrl_p C-p" "ctrl_f C-f"
  "ctrl_g C-g" "f1 F1" "f2 F2" "f3 F3" "f4 F4" "alt_1 M-1" "alt_x M-x"
  "a a" "b b" "x x" "y y" "n n" "k k" "j j" "shift_a A" "shift_y Y"
  "hello h e l l o"
)
echo "# key<TAB>hex bytes, recorded from $(tmux -V) with send-keys" > "$out"
i=0
for entry in "${keys[@]}"; do
  name="${entry%% *}"
  names="${entry#* }"
  f="$work/k$i"
  # One read of up to 256 bytes; a multi-key entry is sent as one send-keys call, so tmux
  # writes it in one piece.
  tmux -L "$sock" send-keys -t 0 "stty raw -echo; dd bs=256 count=1 of=$f 2>/dev/null; stty sane; touch $f.done" Enter
  sleep 0.3
  # shellcheck disable=SC2086
  tmux -L "$sock" send-keys -t 0 $names
  for _ in $(seq 100); do [ -e "$f.done" ] && break; sleep 0.05; done
  [ -e "$f.done" ] || { echo "no bytes for $name" >&2; exit 1; }
  printf '%s\t%s\n' "$name" "$(od -An -tx1 -v "$f" | tr -d ' \n')" >> "$out"
  i=$((i + 1))
done
echo "wrote $out"
