#!/usr/bin/env bash
# The main demo: builds everything, then runs one viewer session end to end
# on private directories and a private desktop under a temporary directory,
# so nothing of the user's is touched:
#   - the sender peer listens on a socket, as the host's sender program
#     would, decodes every stripe and writes the picture of one decoded
#     frame to a PNG;
#   - the agent gets a "session" command file for a 1920 x 1080 virtual
#     display at 60 Hz and streams it to the sender;
#   - the drawer peer moves and redraws a window on that display, so every
#     frame has something new;
#   - 1 s after the agent connected the sender asks for a key frame, at 2 s
#     for a resize to 2560 x 1440;
#   - once the sender has decoded the frame it pictures (about 3 s after the
#     resize), the session is cancelled through its cancel file and the
#     agent is told to quit.
# Shows the session's result file, the sender's summary (frames decoded,
# latency, how its requests were answered), where the PNG went, and the
# agent's exit status. Exits 0 when all of that worked, 1 with the reason
# otherwise (the demo's directory is then kept for a look).
#
#   bash scripts/demo.sh                 # build in ./build
#   PELIO_BUILD_DIR=DIR bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PELIO_BUILD_DIR:-build}
session=demo-session
width=1920 height=1080 new_width=2560 new_height=1440
# The frame whose picture the sender writes. Each stream the session builds
# numbers its frames from 0, and the sender pictures the first frame of that
# number: the stream before the resize (about 2 s at 60 Hz) never gets this
# far, the one after it does 3 s after the resize.
png_frame=180

fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

echo "== installing the packages the build needs (scripts/install-deps.sh)"
bash scripts/install-deps.sh || fail "scripts/install-deps.sh could not install the packages (see above)"

echo "== building in $build (log: $build/demo-build.log)"
mkdir -p "$build"
build_start=$SECONDS
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PELIO_CMAKE_ARGS:-} &&
  cmake --build "$build"; } >"$build/demo-build.log" 2>&1; then
  # The failing steps and their errors, cut to a readable width; the last
  # lines when the log has none of those.
  errors=$(grep -E '^FAILED: |error|undefined reference|CMake Error' "$build/demo-build.log" | head -n 20 | cut -c1-300)
  echo "-- from $build/demo-build.log:" >&2
  if [ -n "$errors" ]; then echo "$errors" >&2; else tail -n 20 "$build/demo-build.log" >&2; fi
  fail "the build failed; the whole log is $build/demo-build.log"
fi
echo "   built in $((SECONDS - build_start)) s"

agent="$build/Pelio Capture.app/Contents/MacOS/pelio-capture"
sender="$build/peers/sender/sender"
drawer="$build/peers/drawer/drawer"
for program in "$agent" "$sender" "$drawer"; do
  [ -x "$program" ] || fail "the build made no $program"
done

demo_start=$SECONDS
demo=$(mktemp -d "${TMPDIR:-/tmp}/pelio-demo-XXXXXX")
ctl="$demo/tmp/ctl"
log="$demo/logs/agent.log"
# Kept after the demo, when its directory is gone.
png="$build/demo-frame.png"
rm -f "$png"
agent_pid= sender_pid= drawer_pid=
finished=

# Ends a child still running (politely first, so the drawer and the sender
# can print their summaries).
stop_child() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.02; done
  kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
  stop_child "$drawer_pid"
  stop_child "$sender_pid"
  stop_child "$agent_pid"
  if [ -n "$finished" ]; then
    rm -rf "$demo"
  else
    echo "demo: its directory is kept: $demo (agent log: $log)" >&2
  fi
}
trap cleanup EXIT

# Waits up to $2 seconds for a file (or socket) to appear.
wait_for() {
  local tries=$(($2 * 100))
  for _ in $(seq "$tries"); do [ -e "$1" ] && return 0; sleep 0.01; done
  return 1
}

# The agent log's streaming lines of the session: one for its first capture
# start, one more for each resize that took.
streaming_lines() {
  grep -F "session $session: streaming display " "$log" 2>/dev/null || true
}

# Waits up to $2 seconds for a streaming line at the size $1 ("WxH"); gives
# up at once when the session has ended.
wait_streaming() {
  local tries=$(($2 * 20))
  for _ in $(seq "$tries"); do
    streaming_lines | grep -qF "($1, " && return 0
    [ -e "$ctl/$session.result.json" ] && return 1
    sleep 0.05
  done
  return 1
}

# Why the session is not streaming: its end text when it has ended.
not_streaming() {
  if [ -e "$ctl/$session.result.json" ]; then
    echo "the session ended before it streamed $1: $(result_field end)"
  else
    echo "the session did not stream $1 within $2 s"
  fi
}

# A line of the agent log as the demo shows it: without the time and pid.
show_agent() {
  sed 's/^[^ ]* \[[0-9]*\] /   agent| /'
}

# The agent log's lines of the session, and its result file when there is
# one: what a failure message points at.
show_session() {
  echo "-- the agent log's lines of the session:" >&2
  grep -F "session $session" "$log" >&2 || echo "   (none)" >&2
  if [ -f "$ctl/$session.result.json" ]; then
    echo "-- $session.result.json:" >&2
    cat "$ctl/$session.result.json" >&2
    echo >&2
  fi
}

# Waits up to 10 s for a child to end (then ends it) and puts its exit
# status into $ended.
wait_end() {
  for _ in $(seq 1000); do kill -0 "$1" 2>/dev/null || break; sleep 0.01; done
  stop_child "$1"
  ended=0
  wait "$1" || ended=$?
}

# Writes a command file beside the control directory and renames it in, as a
# host does, so the agent never reads it half-written.
drop() {
  printf '%s' "$2" >"$demo/tmp/.$1"
  mv "$demo/tmp/.$1" "$ctl/$1.cmd.json"
}

# One member of the sender's one-line JSON summary (a number, a text without
# its quotes, or a list of plain values).
field() {
  grep -o "\"$1\":\(\[[^]]*\]\|\"[^\"]*\"\|[^,}]*\)" "$demo/sender.json" | head -n 1 | cut -d: -f2- |
    sed 's/^"\(.*\)"$/\1/' || true
}

# A top-level member of the session's result file with a plain value (the
# agent writes it pretty, one member a line, two spaces in); "-" when absent.
result_field() {
  local line
  line=$(grep -m 1 "^  \"$1\" : " "$ctl/$session.result.json" || true)
  [ -n "$line" ] || { echo "-"; return; }
  sed -e 's/^  "[^"]*" : //' -e 's/,$//' <<<"$line"
}

# One member of a flat JSON object given as text.
member() {
  grep -o "\"$2\":\(\"[^\"]*\"\|[^,}]*\)" <<<"$1" | head -n 1 | cut -d: -f2- || true
}

# How the sender's request "$1" was answered: "answered after N ms" or "NOT answered".
answer() {
  local request
  request=$(grep -o "{[^{}]*\"what\":\"$1\"[^{}]*}" "$demo/sender.json" | head -n 1 || true)
  if [ -z "$request" ]; then
    echo "NOT sent"
  elif grep -q '"\(keyAfterRequest\|configAfterRequest\)":true' <<<"$request"; then
    echo "sent at $(member "$request" atS) s, answered after $(member "$request" answerMs) ms"
  else
    echo "sent at $(member "$request" atS) s, NOT answered"
  fi
}

# Width and height of a PNG file, from its header.
png_size() {
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%d x %d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}

# A private desktop, so the demo never touches the user's; the peers inherit it.
export PLAT_DESKTOP="$demo/desktop"
echo "== starting the agent on $demo (logs, support, tmp, desktop)"
"$agent" --logs "$demo/logs" --support "$demo/support" --tmp "$demo/tmp" 2>"$demo/agent.err" &
agent_pid=$!
if ! wait_for "$ctl" 20; then
  cat "$demo/agent.err" >&2
  fail "the agent did not make its control directory within 20 s (its stderr is above)"
fi

# The sender counts its cues from the moment the agent connects: by 2 s the
# stream runs, so the key frame request and the resize meet a live session.
"$sender" --socket "$demo/video.sock" --seconds 60 --png "$png_frame:$demo/frame.png" \
  --send key@1 --send "resize=$new_width,$new_height,1,60@2" >"$demo/sender.json" 2>"$demo/sender.err" &
sender_pid=$!
if ! wait_for "$demo/video.sock" 10; then
  cat "$demo/sender.err" >&2
  fail "the sender did not listen on $demo/video.sock within 10 s (its stderr is above)"
fi

# The drawer waits for the session's virtual display and follows it through
# the resize.
"$drawer" --display pelio --fps 60 --wait-seconds 30 >"$demo/drawer.json" 2>"$demo/drawer.err" &
drawer_pid=$!

echo "== session: a $width x $height virtual display at 60 Hz, streamed to the sender"
vd='{"modes":[['$width','$height',60]],"wantPixels":['$width','$height'],"wantPoints":['$width','$height'],"wantHz":60,"hiDPI":0,"maxPixels":[3840,2400]}'
drop "$session" '{"cmd":"session","id":"'$session'","args":{"sock":"'"$demo/video.sock"'","vd":'"$vd"'}}'
if ! wait_streaming "${width}x${height}" 20; then
  show_session
  fail "$(not_streaming "at $width x $height" 20)"
fi
streaming_lines | show_agent

echo "== the sender asks for a key frame at 1 s and for a resize to $new_width x $new_height at 2 s"
if wait_streaming "${new_width}x${new_height}" 15; then
  streaming_lines | grep -F "(${new_width}x${new_height}, " | show_agent
else
  show_session
  fail "the resize did not take: $(not_streaming "at $new_width x $new_height" 15)"
fi
# The sender writes the PNG the moment it has decoded that frame.
echo "== streaming on until the sender has decoded frame $png_frame at the new size (about 3 s)"
if ! wait_for "$demo/frame.png" 10; then
  echo "   the sender has not pictured frame $png_frame within 10 s of the resize"
fi

echo "== cancelling the session: $session.cancel"
: >"$ctl/$session.cancel"
if ! wait_for "$ctl/$session.result.json" 20; then
  show_session
  fail "no result file within 20 s of the cancel file"
fi
cp "$ctl/$session.result.json" "$build/demo-result.json"
echo "== $session.result.json (kept as $build/demo-result.json)"
cat "$ctl/$session.result.json"
echo

drop demo-quit '{"cmd":"quit","id":"demo-quit"}'
wait_for "$ctl/demo-quit.result.json" 20 || fail "the agent did not answer the quit command within 20 s"
wait_end "$agent_pid"
agent_status=$ended
agent_pid=

# The session's end closed the link, so the sender has printed its summary.
wait_end "$sender_pid"
sender_status=$ended
sender_pid=
# The drawer would wait for a next Pelio display; a TERM ends it cleanly.
stop_child "$drawer_pid"
wait "$drawer_pid" || true
drawer_pid=
[ -s "$demo/sender.json" ] || fail "the sender printed no summary (exit status $sender_status): $(cat "$demo/sender.err")"
cp "$demo/sender.json" "$build/demo-sender.json"
if [ "$(field pngWritten)" = "true" ] && [ -f "$demo/frame.png" ]; then cp "$demo/frame.png" "$png"; fi

echo "== in short"
echo "   the session:        ended \"$(result_field end | sed 's/^"\(.*\)"$/\1/')\" after" \
  "$(printf '%.1f' "$(result_field seconds)") s; display restored $(result_field displayRestored)," \
  "capture restarts $(result_field captureRestarts), error $(result_field error)"
echo "   the sender:         exit status $sender_status; its summary line is kept as $build/demo-sender.json"
echo "   frames decoded:     $(field frames) (incomplete $(field incompleteFrames), decode errors $(field decodeErrors), header errors $(field headerErrors))"
echo "   latency p50 / p99:  $(field latencyMsP50) ms / $(field latencyMsP99) ms (capture to the last stripe at the sender;"
echo "                       the slowest are the first frames at each size and those the sender read late while"
echo "                       it wrote the PNG)"
echo "   key frames:         $(field keyFrames); configurations $(field configs); closed by $(field closedBy)"
echo "   key frame request:  $(answer key)"
echo "   resize request:     $(answer "resize=$new_width,$new_height,1,60")"
if grep -v 'listening on' "$demo/sender.err" >/dev/null; then
  echo "   the sender said:"
  grep -v 'listening on' "$demo/sender.err" | sed 's/^/     /'
fi
if [ -f "$png" ]; then
  echo "   decoded frame:      frame $png_frame after the resize, $(png_size "$png"): $png"
else
  echo "   decoded frame:      NO PNG of frame $png_frame ($(field pngError))"
fi
echo "   the drawer:         $(cat "$demo/drawer.json")"
echo "   the agent:          exit status $agent_status"
echo "   the demo ran $((SECONDS - demo_start)) s after the build"

[ "$agent_status" -eq 0 ] || fail "the agent exited with status $agent_status (stderr: $demo/agent.err)"
[ "$sender_status" -eq 0 ] || fail "the sender exited with status $sender_status: a stripe or message was not sound"
[ -f "$png" ] || fail "the sender wrote no PNG of frame $png_frame"
finished=yes
