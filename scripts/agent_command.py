#!/usr/bin/env python3
"""One call to the agent's command socket (HALVERN_TEST_COMMAND_SOCKET).

  agent_command.py SOCKET LINE
      sends LINE (one JSON object) and prints the agent's answer line as it
      came; exit 0 once a whole answer line came, 1 otherwise

What it guarantees, however the agent behaves:
- a whole answer (a line ended by a newline) is printed and nothing else;
- an agent that is not there, that closes its socket without an answer or
  mid-answer (as it does when it hands over for an update), or resets it,
  is told in one line on the error output, with exit status 1: never a
  traceback, never a silent exit 0;
- an agent that takes the call and never answers is given up after
  ANSWER_WAIT_S, said the same way;
- a Ctrl-C ends it by the signal, as it ends any other program.

`exchange` is the same call for other scripts: it gives the answer line's
bytes or raises AgentGone with those words.
"""

import signal
import socket
import sys

import local_socket  # scripts/, beside this file

# An answer is a few kilobytes that the agent writes at once; a pairing
# request or a report on a loaded machine takes some seconds. Beyond this
# the agent is taken as stuck.
ANSWER_WAIT_S = 40


class AgentGone(Exception):
    """The call did not come back whole: the words say how, and `reached`
    whether the socket took the call at all."""

    def __init__(self, words, reached=True):
        super().__init__(words)
        self.reached = reached


def exchange(path, line, wait_s=ANSWER_WAIT_S):
    """Sends `line` (text, without its newline) and gives the answer line's
    bytes, its newline left out."""
    answer = b""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(wait_s)
        try:
            local_socket.connect(s, path)
        except OSError as e:
            raise AgentGone(f"the agent's command socket {path} does not answer ({e.strerror or e})",
                            reached=False) from None
        try:
            s.sendall(line.encode() + b"\n")
            while b"\n" not in answer:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except socket.timeout:
            raise AgentGone(f"the agent took the call but gave no answer within {wait_s} s") from None
        except OSError as e:
            raise AgentGone(gone_words(answer, e.strerror or str(e))) from None
    if b"\n" not in answer:
        raise AgentGone(gone_words(answer, None))
    return answer.split(b"\n", 1)[0]


def gone_words(answer, error):
    how = f"reset its command socket ({error})" if error else "closed its command socket"
    if not answer:
        return f"the agent {how} without answering: it may have ended or handed over"
    return (f"the agent {how} mid-answer, after {len(answer)} bytes of it: it may have ended or handed over; "
            "the answer is lost")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        answer = exchange(argv[0], argv[1])
    except AgentGone as e:
        print(f"cmd: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(answer.decode(errors="replace") + "\n")
    return 0


if __name__ == "__main__":
    # Started with Ctrl-C ignored (in a script's background), it stays so.
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
    sys.exit(main(sys.argv[1:]))
