#!/usr/bin/env python3
"""What `make run` tells its user, in words (scripts/run.sh).

  run-words.py watch LOG ALLOW PID
      follows the stand-in backend's log LOG from its start until process
      PID ends, and prints each pairing code the owner asks for, each code
      entered with the one command that allows it (ALLOW: the command's
      start), and the PC's answer
  run-words.py paired LOG STATE
      exit 0 when the stand-in backend's state file STATE holds a pairing
      for the PC its log LOG saw authenticated, 1 when it holds none
  run-words.py command DATA SOCKET NAME [ARGS]
      one call to the agent's command socket, its answer in words: a code
      asked for with the code, an answer to a pairing request with what
      the agent and the PC made of it (read from the logs in DATA); exit 1
      when the agent refused the call or did not take the answer
"""

import json
import os
import re
import signal
import socket
import sys
import time

import local_socket  # scripts/, beside this file

# A Ctrl-C ends this helper by the signal itself, at any moment, the
# interpreter's own shutdown included. The run waits for it in the
# foreground, and bash acts on a Ctrl-C only when its foreground program
# died of it: one that exits normally on it (as Python does once its
# handler has run too late to raise) leaves the run waiting for the agent
# as if nothing had been pressed. Started with Ctrl-C ignored (the run's
# watch, in the background), it stays ignored.
if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    signal.signal(signal.SIGINT, signal.SIG_DFL)

FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')
# How long a command waits for what followed it in the logs.
FOLLOW_S = 15


def fields(line):
    out = {}
    for name, value in FIELD.findall(line):
        if value.startswith('"'):
            try:
                value = json.loads(value)
            except ValueError:
                value = value[1:-1]
        out[name] = value
    return out


def code_words(f):
    return f"run: pairing code {f.get('code', '?')} (enter it in the viewer page)"


def request_words(f, allow):
    role, second = f.get("allow_role", "guest"), f.get("second_step") == "true"
    args = {"requestId": f.get("request_id", ""), "accept": True, "role": role}
    if second:
        args["secondStep"] = True
    what = ("a new browser of the PC's owner: the owner's second step («Это моё устройство») goes with it" if second
            else "the PC has no owner yet: the person becomes its owner; in the window: Allow, then Owner"
            if role == "owner" else "the PC has an owner: the person comes in as a guest")
    return (f"run: a pairing request; allow it in the window or with: {allow} respond_pair "
            f"'{json.dumps(args, separators=(',', ':'))}'\nrun:   ({what})")


def answer_words(f):
    if f.get("accept") != "true":
        return "run: the PC declined the pairing; the page says so"
    if f.get("role") == "owner":
        return "run: the PC allowed the pairing: the person is its owner; the viewer page connects by itself"
    if f.get("owner_asked") == "true":
        return ("run: the PC allowed the pairing as its owner, but another person owns it: bound as a guest; "
                "the viewer page connects by itself")
    return "run: the PC allowed the pairing: the person is a guest; the viewer page connects by itself"


# The stand-in backend's lines that `make run` speaks of.
BACKEND = (
    ("a pairing code for the PC", "code"),
    ("a code entered; the PC is asked", "request"),
    ("the PC answered a pairing", "answer"),
)

# The agent's own words for an answer it did not send.
AGENT_REFUSALS = (
    ("without the owner's «Это моё устройство»",
     "not taken: the person is the PC's owner and this browser is new to it; answer again with "
     '"secondStep":true (the owner\'s «Это моё устройство»)'),
    ("named another role than this PC gives the person now",
     "not taken: that role is not the one this PC gives the person; answer again with the other role"),
    ("was given for another request on screen",
     'not taken: the window shows another request under this id; answer again without "shown"'),
    ("while its link is down",
     "not sent: the agent's link to the backend is down; the request waits, answer again once it is back"),
    ("that no longer waits",
     "not sent: the request no longer waits (answered, withdrawn or expired); enter a new code in the page"),
)


def backend_kind(line):
    for text, kind in BACKEND:
        if text in line:
            return kind
    return None


class Follower:
    """New lines of a file that may not exist yet, from an offset on."""

    def __init__(self, path, offset=0):
        self.path, self.offset, self.rest = path, offset, b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return []
        self.offset += len(chunk)
        data = self.rest + chunk
        *whole, self.rest = data.split(b"\n")
        return [w.decode("utf-8", "replace") for w in whole]


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def watch(log, allow, pid):
    follower = Follower(log)
    while True:
        for line in follower.lines():
            kind = backend_kind(line)
            if kind == "code":
                print(code_words(fields(line)), flush=True)
            elif kind == "request":
                print(request_words(fields(line), allow), flush=True)
            elif kind == "answer":
                print(answer_words(fields(line)), flush=True)
        try:
            os.kill(pid, 0)
        except OSError:
            return 0
        time.sleep(0.2)


def paired(log, state):
    devices = [fields(line).get("device_id") for line in Follower(log).lines() if "devbackend: agent authenticated" in line]
    try:
        with open(state) as f:
            bindings = json.load(f).get("bindings", [])
    except (OSError, ValueError, AttributeError):
        return 1
    bound = {b.get("device_id") for b in bindings if isinstance(b, dict)}
    return 0 if devices and devices[-1] in bound else 1


def call(path, name, args):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(40)
        local_socket.connect(s, path)
        s.sendall((json.dumps({"cmd": name, "args": args}) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    return json.loads(answer)


def command(data, path, name, args_text):
    try:
        args = json.loads(args_text)
    except ValueError as e:
        print(f"run: the arguments are not JSON ({e}): {args_text}", file=sys.stderr)
        return 2
    watching = None
    if name == "request_pairing":
        watching = lambda line: backend_kind(line) == "code" and code_words(fields(line))  # noqa: E731
    elif name == "respond_pair":
        wanted = f"request_id={args.get('requestId', '')}"

        def watching(line):
            if wanted not in line.split():
                return None
            if backend_kind(line) == "answer":
                return answer_words(fields(line))
            for text, words in AGENT_REFUSALS:
                if text in line:
                    return f"run: {words}"
            return None
    # The logs' ends before the call: only what follows it counts.
    followers = None
    if watching:
        followers = [(n, size_of(os.path.join(data, n))) for n in ("devbackend.log", "agent.log")]
    try:
        answer = call(path, name, args)
    except (OSError, ValueError) as e:
        print(f"run: the agent's command socket {path} does not answer ({e}): is `make run` running "
              "with this data folder?", file=sys.stderr)
        return 1
    if "error" in answer:
        print(f"run: the agent refused {name}: {answer['error']}", file=sys.stderr)
        return 1
    value = answer.get("ok")
    if value is not None:
        print(json.dumps(value, indent=2, ensure_ascii=False))
    if not watching:
        if value is None:
            print(f"run: {name}: done")
        return 0
    logs = [Follower(os.path.join(data, n), at) for n, at in followers]
    deadline = time.monotonic() + FOLLOW_S
    while time.monotonic() < deadline:
        for log in logs:
            for line in log.lines():
                words = watching(line)
                if words:
                    print(words)
                    return 1 if words.startswith("run: not ") else 0
        time.sleep(0.1)
    print(f"run: {name}: taken by the agent; nothing more in its log or the backend's within {FOLLOW_S} s "
          f"(see agent.log in {data})")
    return 0


def main(argv):
    if len(argv) == 4 and argv[0] == "watch":
        return watch(argv[1], argv[2], int(argv[3]))
    if len(argv) == 3 and argv[0] == "paired":
        return paired(argv[1], argv[2])
    if len(argv) in (4, 5) and argv[0] == "command":
        return command(argv[1], argv[2], argv[3], argv[4] if len(argv) == 5 else "{}")
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
