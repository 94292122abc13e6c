#!/usr/bin/env bash
# Builds everything, then runs the agent on private directories under a
# temporary directory: drops "status", "modes" (one virtual display of
# 1920 x 1080 points at 60 Hz, created, settled and destroyed), "soak-start"
# and "quit" command files, shows their results, the agent's exit status, its
# agent log and its event log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${PELIO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PELIO_CMAKE_ARGS:-} >/dev/null
if ! cmake --build "$build" >"$build/demo-build.log" 2>&1; then
  cat "$build/demo-build.log" >&2
  exit 1
fi

agent="$build/Pelio Capture.app/Contents/MacOS/pelio-capture"
demo=$(mktemp -d "${TMPDIR:-/tmp}/pelio-demo-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$demo"
}
trap cleanup EXIT
ctl="$demo/tmp/ctl"

# Waits up to 20 s for a file to appear.
wait_for() {
  for _ in $(seq 2000); do [ -e "$1" ] && return 0; sleep 0.01; done
  echo "demo: $1 did not appear; the agent said:" >&2
  cat "$demo/stderr.txt" >&2
  return 1
}

# Writes a command file beside the control directory and renames it in, as a
# host does, so the agent never reads it half-written.
send() {
  printf '%s' "$2" >"$demo/tmp/.$1"
  mv "$demo/tmp/.$1" "$ctl/$1.cmd.json"
  wait_for "$ctl/$1.result.json"
  echo "== $1.result.json"
  cat "$ctl/$1.result.json"
  echo
}

# A private desktop, so the demo never touches the user's.
export PLAT_DESKTOP="$demo/desktop"
"$agent" --logs "$demo/logs" --support "$demo/support" --tmp "$demo/tmp" 2>"$demo/stderr.txt" &
pid=$!
wait_for "$ctl"

send demo-status '{"cmd":"status","id":"demo-status"}'
send demo-modes '{"cmd":"modes","id":"demo-modes","args":{"candidates":[{"hiDPI":1,"name":"Pelio","modes":[[1920,1080,60]],"maxPixels":[3840,2160],"wantPixels":[3840,2160],"wantPoints":[1920,1080],"wantHz":60}]}}'
send demo-soak '{"cmd":"soak-start","id":"demo-soak"}'
send demo-quit '{"cmd":"quit","id":"demo-quit"}'

status=0
wait "$pid" || status=$?
pid=
echo "== agent exited with status $status"
echo "== agent.log"
cat "$demo/logs/agent.log"
echo "== soak.log"
cat "$demo/logs/soak.log"
