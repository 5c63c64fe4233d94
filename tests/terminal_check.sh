#!/usr/bin/env bash
# kel-x on a real terminal: tmux runs "kel-x x" while a FIFO trickles a container of
# one 64 MiB file into it, 1 MiB every 100 ms. Midway the pane must show a status line
# whose figures agree with the bytes written so far; at the end it must show exactly
# the lines a pipe receives, the status line erased. Then, in a pane 24 columns wide,
# the status line must keep to one row, and Ctrl-C must leave the screen as a pipe
# would have received it.
set -euo pipefail
kelx=$(realpath "$1")
if ! command -v tmux >/dev/null; then
  echo "skipped: tmux is not installed (apt-get install tmux)"
  exit 77
fi
export TERM=${TERM:-xterm}
[ "$TERM" = dumb ] && export TERM=xterm
work=$(mktemp -d)
socket="kelx-test-$$"
writer=
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -n "$writer" ] && kill "$writer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

mkdir save piped
dd if=/dev/urandom of=save/big bs=1M count=64 status=none
"$kelx" a save >/dev/null 2>&1
mv save.kel piped/save.kel
(cd piped && "$kelx" x save 2>expected.txt)
size=$(stat -c %s piped/save.kel)
chunks=$(( (size + 1048575) / 1048576 ))

# Feeds the container into the FIFO save.kel, 1 MiB every 100 ms, noting how much
# has gone in written.
trickle() {
  for ((i = 0; i < chunks; i++)); do
    dd if=piped/save.kel bs=1M skip="$i" count=1 status=none
    # Renamed into place, so that a reader never finds it empty halfway through.
    echo $((i + 1)) >"$work/written.new"
    mv "$work/written.new" "$work/written"
    sleep 0.1
  done
}

mkfifo save.kel
tmux -L "$socket" new-session -d -s run -x 160 -y 40 \
  "'$kelx' x save; touch '$work/finished'; sleep 600"
trickle >save.kel &
writer=$!

# Midway: well past the first second of the file.
until [ -f written ] && [ "$(cat written)" -ge 30 ]; do sleep 0.05; done
before=$(cat written)
pane=$(tmux -L "$socket" capture-pane -p -t run)
after=$(cat written)
status=$(printf '%s\n' "$pane" | sed '/^$/d' | tail -n 1)
echo "midway, with $before to $after MiB written: $status"
# A FIFO's size is unknown, so there is no "container" part here.
if ! [[ $status =~ ^\ *([0-9]+)%\ ([0-9.]+)\ MiB\ of\ 64\.0\ MiB,\ [0-9.]+\ [KMG]iB/s$ ]]; then
  echo "no status line on the terminal"
  exit 1
fi
percent=${BASH_REMATCH[1]} done_mib=${BASH_REMATCH[2]}
# What was shown was copied from what had been written: no more, and not far behind
# (the transfer buffer, the pipe and a refresh interval, on a loaded machine).
awk -v p="$percent" -v d="$done_mib" -v lo="$before" -v hi="$after" 'BEGIN {
  q = d * 100 / 64
  exit (d <= hi + 0.05 && d >= lo - 8 && p >= q - 1 && p <= q + 1) ? 0 : 1 }' ||
  { echo "the figures disagree with the bytes written"; exit 1; }

wait "$writer"
writer=
until [ -f finished ]; do sleep 0.05; done
tmux -L "$socket" capture-pane -p -t run -S - | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >screen.txt
sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' piped/expected.txt >pipe.txt
if ! diff pipe.txt screen.txt; then
  echo "the finished screen differs from what a pipe receives"
  exit 1
fi
cmp -s save/big piped/save/big

# A narrow pane, and Ctrl-C midway. The shell's trap lets kel-x take the signal as
# it would from a prompt, and the shell stay to say it is done.
rm -rf save finished written
narrow="kelx-narrow-$$"
tmux -L "$socket" new-session -d -s "$narrow" -x 24 -y 40 \
  "bash -c 'trap : INT; \"$kelx\" x save; touch \"$work/finished\"; sleep 600'"
trickle >save.kel 2>/dev/null &
writer=$!
until [ -f written ] && [ "$(cat written)" -ge 30 ]; do sleep 0.05; done
# The line shows once the file has taken a second; on a loaded machine, give it a few.
for ((tries = 0; tries < 50; tries++)); do
  rows=$(tmux -L "$socket" capture-pane -p -t "$narrow" | grep -c 'iB' || true)
  [ "$rows" -ge 1 ] && break
  sleep 0.1
done
if [ "$rows" -ne 1 ]; then
  echo "a 24-column pane shows $rows status rows:"
  tmux -L "$socket" capture-pane -p -t "$narrow"
  exit 1
fi
tmux -L "$socket" send-keys -t "$narrow" C-c
until [ -f finished ]; do sleep 0.05; done
kill "$writer" 2>/dev/null || true
wait "$writer" 2>/dev/null || true
writer=
tmux -L "$socket" capture-pane -p -J -t "$narrow" -S - | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >screen.txt
sed -n '1,/"\.\/save\/big"/p' piped/expected.txt >pipe.txt
if ! diff pipe.txt screen.txt; then
  echo "after Ctrl-C the screen differs from what a pipe received"
  exit 1
fi
echo "terminal status line: ok"
