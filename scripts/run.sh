#!/usr/bin/env bash
# `make run`: the stand-in backend and the agent on loopback, with the
# viewer page to watch and control the PC from a browser. With no DISPLAY a
# private Xvfb at 1920x1080 shows a moving test scene; HEADLESS=1 runs the
# agent's headless shell. Data go to build/run/ (HALVERN_RUN_DIR elsewhere).
# Ctrl-C ends the agent first (its goodbye reaches the backend), then the rest.
#
# The window's commands also go to the running agent from outside:
#   scripts/run.sh command NAME ['{"arg": …}']
# (the headless shell has no window: there the owner asks for a pairing code
# and allows a request this way; the run asks for the first code itself).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
data=${HALVERN_RUN_DIR:-$root/build/run}
commands="$data/runtime/commands.sock"

# One call to the agent's command socket, its answer printed.
if [ "${1:-}" = "command" ]; then
  [ -n "${2:-}" ] || { echo "usage: $0 command NAME ['{json args}']" >&2; exit 2; }
  exec python3 - "$commands" "$2" "${3:-{\}}" <<'PY'
import json, socket, sys
path, name, args = sys.argv[1:4]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
s.sendall((json.dumps({"cmd": name, "args": json.loads(args)}) + "\n").encode())
answer = b""
while not answer.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    answer += chunk
print(answer.decode().strip())
PY
fi

build=$(cd "${BUILD_DIR:-$root/build/default}" && pwd)
viewer_port=${VIEWER_PORT:-8780}
mkdir -p "$data/appdata" "$data/local" "$data/runtime"
chmod 700 "$data/runtime"

agent_pid="" backend_pid="" scene_pid="" xvfb_pid="" watch_pid=""
stop() {  # pid, seconds: asks, then insists
  local pid=$1 limit=$2
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq $((limit * 10))); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  echo "run: $pid did not end in ${limit} s; killed" >&2
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  trap - INT TERM EXIT
  echo "run: stopping"
  stop "$agent_pid" 15
  stop "$backend_pid" 5
  stop "$watch_pid" 1
  stop "$scene_pid" 2
  stop "$xvfb_pid" 5
  echo "run: data and logs in $data"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "${DISPLAY:-}" ]; then
  n=99
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  setsid Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$data/xvfb.log" 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  setsid "$build/tests/e2e/halvern_e2e_scene" >"$data/scene.log" 2>&1 &
  scene_pid=$!
  echo "run: Xvfb on $DISPLAY with the moving test scene"
else
  echo "run: sharing the screen of $DISPLAY"
fi

setsid "$build/tools/devbackend/halvern-devbackend" --live --ca-out "$data/devbackend-ca.pem" \
  --viewer-port "$viewer_port" >"$data/devbackend.log" 2>&1 &
backend_pid=$!
for _ in $(seq 100); do grep -q '^viewer http' "$data/devbackend.log" 2>/dev/null && break; sleep 0.1; done
agent_url=$(sed -n 's/^listening \(wss:[^ ]*\).*/\1/p' "$data/devbackend.log")
viewer_url=$(sed -n 's/^viewer \(http:[^ ]*\).*/\1/p' "$data/devbackend.log")
if [ -z "$viewer_url" ]; then
  echo "run: the stand-in backend did not start:" >&2
  cat "$data/devbackend.log" >&2
  exit 1
fi

# The codes the owner asks for, as the backend gives them, and the requests
# they bring (allowed in the window, or by the command printed).
(tail --pid=$$ -n +1 -F "$data/devbackend.log" 2>/dev/null |
  sed -un -e 's/.*a pairing code for the PC.* code=\([0-9]*\).*/run: pairing code \1 (enter it in the viewer page)/p' \
    -e "s#.*a code entered; the PC is asked .*request_id=\([^ ]*\).*#run: a pairing request; allow it in the window or with: $root/scripts/run.sh command respond_pair '{\"requestId\":\"\1\",\"accept\":true,\"role\":\"owner\"}'#p") &
watch_pid=$!

shell=()
[ "${HEADLESS:-0}" = "1" ] && shell=(HALVERN_SHELL=headless)
env APPDATA="$data/appdata" LOCALAPPDATA="$data/local" XDG_RUNTIME_DIR="$data/runtime" \
  HALVERN_TEST_BACKEND_URL="$agent_url" HALVERN_TEST_CA_FILE="$data/devbackend-ca.pem" \
  HALVERN_TEST_COMMAND_SOCKET="$commands" NO_COLOR=1 "${shell[@]}" \
  setsid "$build/app/src/halvern_app" >"$data/agent.log" 2>&1 &
agent_pid=$!

echo "run: backend $agent_url"
echo "run: open the viewer at $viewer_url (agent log: $data/agent.log); Ctrl-C ends both"
if [ "${HEADLESS:-0}" = "1" ]; then
  # No window to open the pairing panel in: the run asks for the first code.
  for _ in $(seq 300); do grep -q 'authenticated;' "$data/agent.log" 2>/dev/null && break; sleep 0.1; done
  "$root/scripts/run.sh" command request_pairing >/dev/null || echo "run: no pairing code asked for (the agent's commands do not answer)" >&2
fi
wait "$agent_pid" || true
echo "run: the agent ended"
