#!/usr/bin/env bash
# `make run`: the stand-in backend and the agent on loopback, with the
# viewer page to watch and control the PC from a browser. With no DISPLAY a
# private Xvfb at 1920x1080 shows a moving test scene; HEADLESS=1 runs the
# agent's headless shell. Data go to build/run/ (HALVERN_RUN_DIR elsewhere).
# Ctrl-C ends the agent first (its goodbye reaches the backend), then the rest.
#
# An ordinary browser offers no loopback candidate, and the agent pairs
# none, so on this machine's 127.0.0.1 they would never meet. Where user
# namespaces are allowed, the run therefore lives in a network namespace of
# its own whose lo also holds a private address (the PC's "LAN" address),
# with a TURN relay (coturn) there: only the viewer page (VIEWER_PORT, 8780)
# and the relay's TURN over TCP (TURN_PORT, 8781) are forwarded to this
# machine's 127.0.0.1. The page gets the relay with a short-lived
# credential, and the browser's relayed candidate (an address inside the
# namespace) pairs with the agent's host candidate there. Nothing listens
# on any other address of the machine.
#
# The window's commands also go to the running agent from outside:
#   scripts/run.sh command NAME ['{"arg": …}']
# with the answer in words (a window no one sees, on the run's own Xvfb or
# in the headless shell: there the owner asks for a pairing code and allows
# a request this way; the run asks for the first code itself).
#   scripts/run.sh app [OPTION…]
# is a second start of the agent with the run's own folders: it hands over
# to the running agent, whose window comes back, and exits 0.
#
# The run ends when the agent does, and says how it ended (its exit code or
# the signal); it exits non-zero when the agent did not end normally. Ctrl-C
# (or SIGTERM, or a closed terminal's SIGHUP) is an ordinary end: the agent
# is asked to end, then the rest, and the run exits 0 once it has; nothing
# it started outlives it, whatever ends it.
#
# What the programs write stays in the data folder: the agent's roaming and
# local data, its Program Files, its runtime folder and the XDG data,
# configuration, cache and state folders (where the toasts' desktop entry
# and the webview's caches go) are all in there, never in $HOME.
set -euo pipefail
umask 077  # the run's logs, records and folders are the user's alone
# The whole script is one block, read before any of it runs: bash reads a
# script as it goes, and a Ctrl-C trap that runs while it is parsing the
# next lines breaks that parse ("interrupt trap: … unexpected EOF") and
# ends the run with status 2 instead of an ordinary end.
{

root=$(cd "$(dirname "$0")/.." && pwd)
data=${HALVERN_RUN_DIR:-$root/build/run}
commands="$data/runtime/commands.sock"

# One call to the agent's command socket, its answer in words.
if [ "${1:-}" = "command" ]; then
  [ -n "${2:-}" ] || { echo "usage: $0 command NAME ['{json args}']" >&2; exit 2; }
  exec python3 "$root/scripts/run-words.py" command "$data" "$commands" "$2" "${3:-{\}}"
fi

# The agent's environment: the run's own folders in place of the home
# folder's, the stand-in backend at ADDRESS and its CA.
agent_env() {  # ADDRESS
  agent_env=(APPDATA="$data/appdata" LOCALAPPDATA="$data/local" XDG_RUNTIME_DIR="$data/runtime"
    ProgramFiles="$data/programs" XDG_DATA_HOME="$data/xdg/data" XDG_CONFIG_HOME="$data/xdg/config"
    XDG_CACHE_HOME="$data/xdg/cache" XDG_STATE_HOME="$data/xdg/state"
    HALVERN_TEST_BACKEND_URL="$1" HALVERN_TEST_CA_FILE="$data/devbackend-ca.pem" NO_COLOR=1)
}

# A second start of the agent, as the run starts it: the single-instance
# hand-over finds the running agent in the run's runtime folder, and that
# agent brings its window back. (`halvern_app` typed bare is an agent of its
# own, with its data in the home folder, dialling the real service.) Only
# while the run's agent is up: its command socket comes after its
# single-instance lock, so the hand-over is sure to find it.
if [ "${1:-}" = "app" ]; then
  shift
  if ! [ -e "$data/run.lock" ] || flock -n "$data/run.lock" true; then
    echo "run: no \`make run\` is running with $data: start one first (a second start needs the run's agent)" >&2
    exit 1
  fi
  if ! [ -S "$commands" ]; then
    echo "run: the run's agent is not up yet (no $commands): try again once it is" >&2
    exit 1
  fi
  agent_env "$(sed -n 's/^listening \(wss:[^ ]*\).*/\1/p' "$data/devbackend.log")"
  app="$(cd "${BUILD_DIR:-$root/build/default}" && pwd)/app/src/halvern_app"
  # Its console (its start's log lines up to the hand-over) goes to a file
  # of its own, shown only when it did not hand over.
  console="$data/second-start.log"
  started=0
  env "${agent_env[@]}" "$app" "$@" >"$console" 2>&1 || started=$?
  if [ "$started" = 0 ]; then
    echo "run: handed over to the running agent: its window comes back (the second start's console: $console)"
  else
    tail -n 20 "$console" >&2
    echo "run: the second start of the agent ended with exit code $started (its console: $console)" >&2
  fi
  exit "$started"
fi


# One run at a time per data folder: a second one says so and touches
# nothing of the first (its logs, its CA file, its runtime folder). Only
# this script holds the lock: every program it starts in the background
# gets `9>&-`, so nothing they start and leave behind keeps an ended run's
# lock, and a copy of the shell forked for one lets it go at once when a
# signal ends it there (see the clean-up).
hold_run_lock() {
  mkdir -p "$data"
  exec 9>>"$data/run.lock"
  if ! flock -n 9; then
    echo "run: another \`make run\` is running with $data; end it first (Ctrl-C there), or set HALVERN_RUN_DIR for a second one" >&2
    exit 1
  fi
}
viewer_port=${VIEWER_PORT:-8780}
turn_port=${TURN_PORT:-8781}
backend_port=${BACKEND_PORT:-0}
lan_address=10.77.0.1
# Before anything is built: the run's data folder is free, and so are the
# ports it opens on this machine's 127.0.0.1.
if [ "${1:-}" = "not-running" ]; then
  hold_run_lock
  ports=("VIEWER_PORT=$viewer_port")
  if unshare -rn true 2>/dev/null; then
    ports+=("TURN_PORT=$turn_port")
  elif [ "$backend_port" != 0 ]; then
    ports+=("BACKEND_PORT=$backend_port")
  fi
  exec python3 "$root/scripts/run-ports.py" free "${ports[@]}"
fi
if [ "${1:-}" != "inside" ]; then
  hold_run_lock
  if unshare -rn true 2>/dev/null; then
    exec python3 "$root/scripts/run-ports.py" bind "VIEWER_PORT=$viewer_port" "TURN_PORT=$turn_port" -- \
      unshare -rn "$0" inside
  fi
  inside=0
else
  inside=1  # the run lock (descriptor 9) and the two ports came along
fi
build=$(cd "${BUILD_DIR:-$root/build/default}" && pwd)

# The run's words go to whatever its output is: a terminal that may close,
# a file, or a pipe whose reader (tee) the same Ctrl-C may end first. A
# write there must never end the run before its clean-up, nor hold it up:
# this shell ignores SIGPIPE, and once a write to an output fails the run
# writes nothing more there.
trap '' PIPE
out_open=1 err_open=1
say() {  # LINE: to the output
  [ "$out_open" = 1 ] || return 0
  printf '%s\n' "$*" 2>/dev/null || out_open=0
}
say_err() {  # LINE: to the error output
  [ "$err_open" = 1 ] || return 0
  # (The output goes to the error output first, and only then is the
  # shell's own word on a failed write sent away.)
  printf '%s\n' "$*" >&2 2>/dev/null || err_open=0
}
# Every program the run keeps running: in a session of its own, so that a
# Ctrl-C at the terminal reaches this shell alone, which ends them in order;
# sent SIGTERM by the kernel should this shell die before it could (killed,
# or its clean-up cut short), so that nothing the run starts outlives it;
# with the ordinary SIGPIPE and without the run lock (descriptor 9), which
# nothing they leave behind may keep. Its pid in $!.
# The kernel tells of a parent's death only from the moment the child has
# asked (setpriv's prctl); a shell killed in between, as a run ended just
# after it starts the agent is, would be told to no one. So the child,
# once it has asked, looks whether this shell is still its parent, and goes
# at once if not.
spawn() {  # PROGRAM [ARG…]
  setpriv --pdeathsig TERM bash -c '[ "$PPID" = "$1" ] || exit 143; shift; exec "$@"' spawn "$$" \
    env --default-signal=PIPE setsid "$@" 9>&- &
}
# A pause, a look into a log and a wait for a helper that a signal cuts
# short. Bash runs a trap at once while in `wait` or a builtin, but waits
# for a program in the foreground to end first, and drops a Ctrl-C when
# that program did not die of it: sent to this shell alone, or to a Python
# still starting, which turns it into an exception and an exit.
# While the shell is in `wait`, a signal's trap only notes the end: an
# `exit` run from inside the interrupted `wait` can leave bash's table of
# its children stale, and the clean-up's own `wait` for the agent would
# then never return. The run ends once that `wait` is over.
stop_asked="" in_wait=""
# A second signal on the way out (make's SIGTERM to its child beside the
# one to the whole group, say) must not exit again: that would cut the
# clean-up short before it has begun.
on_stop_signal() {
  [ -z "$stop_asked" ] || return 0
  stop_asked=1
  [ -n "$in_wait" ] || exit 0
}
waiting() {  # PID: its exit status, or the run's end if a signal came
  local status=0
  in_wait=1
  wait "$1" 2>/dev/null || status=$?
  in_wait=""
  [ -z "$stop_asked" ] || exit 0
  return "$status"
}
nap() { sleep "${1:-0.1}" 9>&- & waiting $! || true; }
log_has() {  # FILE TEXT: whether a line of FILE holds TEXT, read by the shell itself
  local line
  [ -r "$1" ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line == *"$2"* ]] && return 0
  done <"$1"
  return 1
}
last_line() {  # FILE: its last line that is not blank, read by the shell itself
  local line last=""
  [ -r "$1" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line == *[![:space:]]* ]] && last=$line
  done <"$1"
  printf '%s' "$last"
}
helper_pid=""
# A helper's output goes where `await_output` names (the run's own when
# empty), redirected for the helper alone: a redirection of the call itself
# would still stand when a signal ends the run inside it, and the clean-up's
# words would go there.
await_output=""
await() {  # PROGRAM [ARG…]: its exit status; the clean-up ends one in flight
  if [ -n "$await_output" ]; then
    "$@" 9>&- >"$await_output" &
  else
    "$@" 9>&- &
  fi
  helper_pid=$!
  local status=0
  waiting "$helper_pid" || status=$?
  helper_pid=""
  return "$status"
}
if [ "$inside" = 0 ]; then
  say "run: user namespaces are not allowed here; running on this machine's loopback without the relay (a browser then needs --allow-loopback-in-peer-connection)"
fi

# The agent's Program Files of its own: the game helper's set-up installs
# there, which an ordinary user could not do in /opt.
mkdir -p "$data/appdata" "$data/local" "$data/runtime" "$data/programs" \
  "$data/xdg/data" "$data/xdg/config" "$data/xdg/cache" "$data/xdg/state"
chmod 700 "$data" "$data/runtime"
export XDG_DATA_HOME="$data/xdg/data" XDG_CONFIG_HOME="$data/xdg/config" \
  XDG_CACHE_HOME="$data/xdg/cache" XDG_STATE_HOME="$data/xdg/state"
logs="$data/appdata/Halvern/logs"

agent_pid="" run_status="" backend_pid="" scene_pid="" xvfb_pid="" watch_pid="" forward_pid="" turn_pid="" bus_pid=""
bus_folder=""
stop() {  # pid, seconds: asks, then insists
  local pid=$1 limit=$2
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq $((limit * 10))); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  say_err "run: $pid did not end in ${limit} s; killed"
  kill -KILL "$pid" 2>/dev/null || true
}
# How the agent ended, in words, and the run's exit status for that end
# (run_status): 0 for exit code 0, its own code for any other, 128 + N for
# signal N (the agent's own codes stay below 128, as a shell reports a
# signal's end). Asked to end by the run, an agent ended by the very signal
# that asked (an agent still starting has no handler for it yet; one not yet
# in a session of its own gets the terminal's Ctrl-C too) ended ordinarily.
agent_ended() {  # STATUS (or unseen) [asked]
  local status=$1 asked=${2:-}
  run_status=$status
  if [ "$status" = unseen ]; then
    run_status=0
    say "run: the agent has ended, as asked"
  elif [ "$status" = 0 ]; then
    say "run: the agent ended (exit code 0)"
  elif [ "$status" -gt 128 ]; then
    local name="SIG$(kill -l $((status - 128)))"
    if [ -n "$asked" ] && { [ "$name" = SIGTERM ] || [ "$name" = SIGINT ]; }; then
      run_status=0
      say "run: the agent was ended by signal $((status - 128)) ($name), as asked"
    else
      say_err "run: the agent was ended by signal $((status - 128)) ($name): it did not end normally"
    fi
  elif [ "$status" = 6 ]; then
    say_err "run: the agent ended with exit code 6: it did not end normally: it lost the display it shares ($DISPLAY)"
  else
    say_err "run: the agent ended with exit code $status: it did not end normally"
  fi
}
cleanup() {
  local status=$?
  # A copy of this shell, forked to become a program or a pause, that a
  # signal kills before it has put the run's traps aside runs this trap
  # too. The clean-up is the run's shell's alone: the copy goes at once,
  # and the lock it holds with it.
  [ "$BASHPID" = "$$" ] || { trap - EXIT; exit "$status"; }
  # A second Ctrl-C or a hang-up must not cut the clean-up short: it ends
  # what the run started in order, each within a limit of its own.
  trap '' INT TERM HUP
  trap - EXIT
  set +e
  say "run: stopping"
  stop "$helper_pid" 1
  if [ -n "$agent_pid" ] && [ -z "$run_status" ]; then
    stop "$agent_pid" 15
    # Bash can lose the status of a child that ended while a signal's trap
    # was under way, and still hold it as running: its `wait` would never
    # return. The agent has ended here, so its status is asked for only
    # when bash holds it as ended.
    local ended=0 running
    running=$(jobs -rp)
    if [[ $'\n'$running$'\n' == *$'\n'$agent_pid$'\n'* ]]; then
      ended=unseen
    else
      wait "$agent_pid" 2>/dev/null || ended=$?
    fi
    agent_ended "$ended" asked
  fi
  stop "$backend_pid" 5
  stop "$turn_pid" 5
  stop "$forward_pid" 2
  stop "$watch_pid" 1
  stop "$scene_pid" 2
  stop "$bus_pid" 2
  [ -z "$bus_folder" ] || rm -rf -- "$bus_folder"
  stop "$xvfb_pid" 5
  # The runtime folder is this run's alone: what the agent leaves there at
  # its exit (its command socket, its single-instance endpoints) goes with it.
  if [ -n "$agent_pid" ] && ! kill -0 "$agent_pid" 2>/dev/null; then
    find "$data/runtime" -mindepth 1 -delete 2>/dev/null || true
  fi
  say "run: data and logs in $data"
  # Once the agent ran, its end is the run's.
  [ -n "$run_status" ] && status=$run_status
  exit "$status"
}
trap cleanup EXIT
# Ctrl-C, SIGTERM and a closed terminal end the run alike. From the line
# that says Ctrl-C ends both, the run runs no program in the foreground: it
# pauses, looks and waits with `nap`, `log_has` and `await`.
trap on_stop_signal INT TERM HUP

turn_args=()
if [ "$inside" = 1 ]; then
  # Root of a user namespace only: lo up, with the PC's private address and
  # the default route on it, so that the agent finds that address as its
  # own outward one (127.0.0.1 stays what the programs talk to each other on).
  ipcmd=$(command -v ip || echo /usr/sbin/ip)
  "$ipcmd" link set lo up
  "$ipcmd" addr add "$lan_address/32" dev lo
  "$ipcmd" route add default dev lo src "$lan_address"
  for net in 127.0.0.0/8 127.0.0.1; do
    "$ipcmd" route change local "$net" dev lo table local proto kernel scope host src "$lan_address"
  done
  IFS=, read -r viewer_fd turn_fd <<<"$HALVERN_RUN_PORT_FDS"
  spawn python3 "$root/scripts/run-ports.py" forward "$viewer_fd=$viewer_port" "$turn_fd=3478" \
    >"$data/forward.log" 2>&1
  forward_pid=$!
  eval "exec $viewer_fd>&- $turn_fd>&-"
  unset HALVERN_RUN_PORT_FDS

  # The relay: TURN over TCP (and UDP) on the namespace's 127.0.0.1,
  # relaying from the private address; credentials by a secret shared with
  # the backend, each short-lived (the TURN REST scheme).
  mkdir -p "$data/turn"
  chmod 700 "$data/turn"
  (umask 077
   secret=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
   printf '%s\n' "$secret" >"$data/turn/secret"
   cat >"$data/turn/turnserver.conf" <<CONF
listening-ip=127.0.0.1
listening-port=3478
relay-ip=$lan_address
min-port=49152
max-port=65535
use-auth-secret
static-auth-secret=$secret
realm=halvern.test
no-tls
no-dtls
no-cli
allow-loopback-peers
no-multicast-peers
log-file=stdout
simple-log
pidfile=$data/turn/turnserver.pid
CONF
  )
  spawn turnserver -c "$data/turn/turnserver.conf" --db="$data/turn/turndb" >"$data/turn.log" 2>&1
  turn_pid=$!
  turn_args=(--turn-url "turn:127.0.0.1:$turn_port?transport=tcp" --turn-secret-file "$data/turn/secret")
fi

own_display=0
if [ -z "${DISPLAY:-}" ]; then
  # A display number is this run's once its lock file holds this server's
  # pid: a server that finds the lock taken ends, and the next is tried.
  # It never resets once its last client leaves: a client opening the
  # display during a reset fails.
  n=99
  for ((try = 0; try < 20; try++)); do
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    spawn Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$data/xvfb.log" 2>&1
    xvfb_pid=$!
    for ((i = 0; i < 100; i++)); do
      if [ "$({ tr -d ' \n' <"/tmp/.X$n-lock"; } 2>/dev/null)" = "$xvfb_pid" ] && [ -e "/tmp/.X11-unix/X$n" ]; then
        own_display=1
        break
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      nap
    done
    [ "$own_display" = 1 ] && break
    stop "$xvfb_pid" 2
    xvfb_pid=""
    n=$((n + 1))
  done
  if [ "$own_display" != 1 ]; then
    say_err "run: no private X server started (see $data/xvfb.log)"
    exit 1
  fi
  export DISPLAY=":$n"
  spawn "$build/tests/e2e/halvern_e2e_scene" --log-input >"$data/scene.log" 2>&1
  scene_pid=$!
  say "run: Xvfb on $DISPLAY with the moving test scene"
else
  say "run: sharing the screen of $DISPLAY"
fi
# The agent's session bus. Given none, its desktop libraries start one
# through the X display (dbus-launch), which outlives the run, serves the
# next one and notes its address in ~/.dbus; so on any display with none
# (the run's own has none) the agent gets a bus of the run's own. Its
# socket is in the runtime folder when that path fits a socket's address,
# else in a folder made new for it under /tmp (removed at the end). A bus
# that does not start is said at once, and the agent is still given its
# address: it then runs with no bus, rather than starting one through X.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # (A socket left in the runtime folder by a run killed outright is that
  # run's: the run lock says no other uses the folder now.)
  bus_socket="$data/runtime/session-bus"
  rm -f -- "$bus_socket"
  if [ "$(printf %s "$bus_socket" | wc -c)" -gt 107 ]; then
    if ! bus_folder=$(mktemp -d /tmp/halvern-bus.XXXXXXXXXX); then
      say_err "run: no folder for the session bus could be made under /tmp"
      exit 1
    fi
    bus_socket="$bus_folder/session-bus"
  fi
  spawn dbus-daemon --session --nofork --address="unix:path=$bus_socket" >"$data/session-bus.log" 2>&1
  bus_pid=$!
  # It is up in well under a second; a machine under load gets 10 s.
  for ((i = 0; i < 100; i++)); do
    [ -S "$bus_socket" ] && break
    kill -0 "$bus_pid" 2>/dev/null || break
    nap
  done
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus_socket"
  if [ -S "$bus_socket" ]; then
    say "run: $DISPLAY has no session bus; the agent has one of the run's own at $bus_socket"
  else
    stop "$bus_pid" 2
    why=$(last_line "$data/session-bus.log")
    say_err "run: no session bus started (${why:-dbus-daemon gave no reason}; see $data/session-bus.log):" \
      "the agent runs without one, so it shows no tray icon and no notifications"
  fi
fi

# The pairings of earlier runs are kept in the state file; the 60 fps
# profile lets a 1920x1080 screen play at 1080p60 when the link allows.
# The console files the run reads are emptied here, before their programs
# start: the program's own redirection opens its file later, and a look
# before that would read the previous run's lines.
: >"$data/devbackend.log"
: >"$data/agent.log"
spawn "$build/tools/devbackend/halvern-devbackend" --live --ca-out "$data/devbackend-ca.pem" \
  --port "$backend_port" --viewer-port "$viewer_port" --state-file "$data/devbackend-state.json" \
  --quality-profile "$root/tests/e2e/profiles/sixty.json" "${turn_args[@]}" >"$data/devbackend.log" 2>&1
backend_pid=$!
# It starts in well under a second; a machine under load gets 30 s.
backend_gone=""
for ((i = 0; i < 300; i++)); do
  grep -q '^viewer http' "$data/devbackend.log" 2>/dev/null && break
  if ! kill -0 "$backend_pid" 2>/dev/null; then
    backend_gone=0
    waiting "$backend_pid" || backend_gone=$?
    break
  fi
  nap
done
agent_url=$(sed -n 's/^listening \(wss:[^ ]*\).*/\1/p' "$data/devbackend.log")
viewer_url=$(sed -n 's/^viewer \(http:[^ ]*\).*/\1/p' "$data/devbackend.log")
if [ -z "$viewer_url" ]; then
  taken=$(sed -n 's/^halvern-devbackend: port \([0-9]*\) is in use (\(--[a-z-]*\).*/\1 \2/p' "$data/devbackend.log")
  case "$taken" in
    *--viewer-port) say_err "run: port ${taken%% *} on 127.0.0.1 is in use; set VIEWER_PORT to another port" ;;
    *--port) say_err "run: port ${taken%% *} on 127.0.0.1 is in use; set BACKEND_PORT to another port" ;;
    *) if [ -n "$backend_gone" ]; then
         say_err "run: the stand-in backend did not start: it ended with status $backend_gone"
       else
         say_err "run: the stand-in backend did not start: no address from it within 30 s"
       fi
       [ "$err_open" = 1 ] && { cat "$data/devbackend.log" >&2; } 2>/dev/null ;;
  esac
  exit 1
fi

# The codes the owner asks for, as the backend gives them, the requests
# they bring (allowed in the window, or by the one command printed, with
# the role and the owner's second step the PC takes for that person) and
# the PC's answers.
allow="$root/scripts/run.sh command"
[ -n "${HALVERN_RUN_DIR:-}" ] && allow="HALVERN_RUN_DIR=$data $allow"
spawn python3 "$root/scripts/run-words.py" watch "$data/devbackend.log" "$allow" $$
watch_pid=$!

shell=()
[ "${HEADLESS:-0}" = "1" ] && shell=(HALVERN_SHELL=headless)
agent_env "$agent_url"
spawn env "${agent_env[@]}" HALVERN_TEST_COMMAND_SOCKET="$commands" "${shell[@]}" \
  "$build/app/src/halvern_app" >"$data/agent.log" 2>&1
agent_pid=$!

say "run: backend $agent_url"
say "run: the agent's logs in $logs (system.log, and one file a session in sessions/); its console in $data/agent.log"
say "run: open the viewer at $viewer_url; Ctrl-C ends both"
if [ "${HEADLESS:-0}" = "1" ] || [ "$own_display" = 1 ]; then
  # No window anyone sees to open the pairing panel in: the run asks for
  # the first code (and the window, when there is one, can be watched).
  if [ "${HEADLESS:-0}" != "1" ]; then
    say "run: the agent's window is on this run's own display $DISPLAY, which no one sees; to watch it:" \
      "x11vnc -display $DISPLAY -localhost, and a VNC viewer on 127.0.0.1:5900"
  fi
  # Once the agent is linked to the backend and takes commands.
  for ((i = 0; i < 300; i++)); do
    [ -S "$commands" ] && log_has "$data/agent.log" 'authenticated;' && break
    nap
  done
  # A browser the stand-in already pairs with this PC connects by itself:
  # a code is asked for only when it pairs none.
  if await python3 "$root/scripts/run-words.py" paired "$data/devbackend.log" "$data/devbackend-state.json"; then
    say "run: the stand-in backend pairs a browser with this PC already; it connects by itself." \
      "A code for another browser: $allow request_pairing"
  else
    await_output=/dev/null await python3 "$root/scripts/run-words.py" command "$data" "$commands" request_pairing '{}' ||
      say_err "run: no pairing code asked for (the agent's commands do not answer); ask with: $allow request_pairing"
  fi
fi
# (A Ctrl-C here ends the wait, and the cleanup asks the agent to end.)
# The shell's own word for a killed job is left out: the run says it.
ended=0
waiting "$agent_pid" || ended=$?
agent_ended "$ended"
exit "$run_status"
}
