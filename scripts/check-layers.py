#!/usr/bin/env python3
"""The layering check: which folder may include which.

Every `#include "..."` of ours must name a file of the including folder's
own room or of a room the table below lets it reach. A test file may also
reach what its module's test libraries link (TEST_LIBS in its CMakeLists).
Prints each offending `file:line` and exits 1; exits 0 when all is in
order.

    scripts/check-layers.py [ROOT]
"""
import os
import re
import sys

# The orchestrator's face and the few headers of the core that the app's
# rooms may include; start/wiring, which joins the core to the app,
# includes the core as a whole.
FACE = """
core/state
core/orchestrator/agent/agent.hpp
core/orchestrator/agent/status.hpp
core/orchestrator/agent/events.hpp
core/orchestrator/agent/exit.hpp
core/orchestrator/agent/settings_save.hpp
core/orchestrator/agent/neighbours.hpp
core/orchestrator/agent/log_targets.hpp
core/orchestrator/agent/run_loop.hpp
core/orchestrator/goodbye/goodbye.hpp
core/orchestrator/secure_desktop/watch.hpp
core/admission/trusted/view.hpp
core/admission/viewer_keys/viewer_key.hpp
core/session/input_session/hotkeys.hpp
core/session/input_session/injector.hpp
core/session/owner_hotkeys/combo.hpp
input/fakerinput/platform/probe.hpp
"""

# room: the rooms it may include besides itself, no more than it uses. The
# longest room that holds a file is its room; "*" is everything of ours;
# FACE stands for the list above. The app's rooms run from start down to
# ground: each includes only the rooms after it, and logs none of them.
TABLE = """
base:
platform:                   base
protocol:                   base
i18n:                       base platform
hw:                         base platform i18n
netem:                      base
clipboard:                  base platform
media/common:               base
media/testing:              base media/common
media/srtp:                 base media/common media/testing
media/rtp:                  base media/common media/testing
media/dtls:                 base media/common media/testing
media/ice:                  base media/common media/testing platform/testing
media/sctp:                 base media/common media/testing
media/rtcp:                 base media/common media/testing
media/packet:               base media/common media/testing media/rtp
media/format:               base media/common media/testing media/rtp media/packet
media/bwe:                  base media/common media/testing media/rtcp
media/pacer:                base media/common media/testing media/rtcp media/bwe
media/sdp:                  base media/common media/testing media/rtp media/packet media/format media/ice
media/streams:              base media/common media/testing media/rtp media/packet media/format media/rtcp media/bwe media/pacer
media/dtls_time:            base media/common media/dtls
media/rtc:                  base media
capture:                    base platform i18n
encode:                     base capture
transport:                  base platform protocol media netem encode
core/state:                 base platform protocol i18n hw capture transport/signaling/messages
core/quality:               base protocol transport/signaling core/state
core/admission:             base platform protocol i18n transport/signaling core/state
core/orchestrator:          base platform protocol i18n hw capture encode transport/signaling core/state core/quality core/admission
                            transport/webrtc/viewer_signal.hpp
core/session:               base platform protocol i18n capture encode clipboard media transport core/state core/quality
                            core/orchestrator/agent/neighbours.hpp core/orchestrator/agent/session_event.hpp
                            core/orchestrator/agent/end_detail.hpp core/orchestrator/relay/relay.hpp
                            core/orchestrator/offload/book.hpp core/orchestrator/offload/job.hpp
                            core/orchestrator/offload/step.hpp
input:                      base platform protocol capture core/session/input_session core/session/cursor_report
                            core/session/game_input core/session/input_reach
app/src/main.cpp:           base app/src/start
app/src/start/wiring:       base platform protocol i18n capture encode clipboard input transport core app/src/owner
                            app/src/helper app/src/logs app/src/ground
app/src/start:              base platform protocol i18n media/dtls/crypto_provider.hpp transport/signaling FACE
                            core/session/own_windows/guard.hpp core/session/game_access/access.hpp
                            core/session/input_reach/input_reach.hpp game-helper app/src/window app/src/owner
                            app/src/supervision app/src/diagnostics app/src/helper app/src/updater app/src/logs
                            app/src/ground
app/src/window:             base platform i18n capture/game transport/signaling FACE app/src/owner app/src/supervision
                            app/src/diagnostics app/src/helper app/src/updater app/src/logs app/src/ground
app/src/owner:              base platform i18n FACE app/src/supervision app/src/diagnostics app/src/helper
                            app/src/updater app/src/logs app/src/ground
app/src/supervision:        base platform protocol i18n FACE app/src/diagnostics app/src/helper app/src/updater
                            app/src/logs app/src/ground
app/src/diagnostics:        base platform protocol i18n FACE app/src/helper app/src/updater app/src/logs app/src/ground
app/src/helper:             base platform i18n FACE game-helper app/src/updater app/src/logs app/src/ground
app/src/updater:            base platform i18n FACE app/src/logs app/src/ground
app/src/logs:               base platform core/state core/orchestrator/agent/neighbours.hpp
app/src/ground:             base platform protocol i18n transport/signaling FACE
app/ui:                     base
tools/devbackend:           base platform protocol transport core/state core/orchestrator/agent/handshake
tools/sim-msiexec:          base platform
tests/e2e:                  *
bench:                      *
fuzz:                       *
game-helper:                base platform i18n
"""

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".cpp", ".hpp", ".inc", ".h")


def parse_table(text):
    rules, room = {}, None
    for line in text.strip().splitlines():
        if not line.strip():
            continue
        if not line[0].isspace():
            room, _, rest = line.partition(":")
            rules[room] = set(rest.split())
        else:
            rules[room].update(line.split())
    for allowed in rules.values():
        if "FACE" in allowed:
            allowed.discard("FACE")
            allowed.update(FACE.split())
    return rules


RULES = parse_table(TABLE)


def room_of(path):
    best = None
    for room in RULES:
        if path == room or path.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    return best


def reaches(allowed, target):
    return any(a == "*" or target == a or target.startswith(a + "/") for a in allowed)


def calls(text, commands):
    """(command, first argument, the rest) of each call of `commands`,
    quoted arguments taken out."""
    text = re.sub(r'"[^"]*"', '""', text)
    for m in re.finditer(r"\b(" + "|".join(commands) + r")\(\s*([\w-]+)", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield m.group(1), m.group(2), text[m.end(): i - 1]


def cmake_targets(root):
    """Folder -> the folders its tests may reach through TEST_LIBS: the
    targets named there and, transitively, what each of them links."""
    folder_of, links, test_libs = {}, {}, {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in ("build", ".git", "node_modules")]
        if "CMakeLists.txt" not in filenames:
            continue
        rel = os.path.relpath(dirpath, root)
        text = re.sub(r"#.*", "", open(os.path.join(dirpath, "CMakeLists.txt")).read())
        for kind, name, args in calls(text, ("halvern_module", "add_library", "add_executable")):
            folder_of[name] = rel
            if kind == "halvern_module":
                libs = re.search(r"\bLIBS\b(.*?)(?:\bTEST_LIBS\b|\bTEST_EXCLUDE\b|\bSOURCE_EXCLUDE\b|$)", args, re.S)
                links.setdefault(name, set()).update(libs.group(1).split() if libs else [])
                tl = re.search(r"\bTEST_LIBS\b(.*?)(?:\bLIBS\b|\bTEST_EXCLUDE\b|\bSOURCE_EXCLUDE\b|$)", args, re.S)
                if tl:
                    test_libs[rel] = tl.group(1).split()
        for _, name, args in calls(text, ("target_link_libraries",)):
            links.setdefault(name, set()).update(w for w in args.split() if w not in ("PUBLIC", "PRIVATE", "INTERFACE"))

    # what a module's test binary is given besides
    for name, libs in links.items():
        if name.endswith("_tests") and name[: -len("_tests")] in folder_of:
            test_libs.setdefault(folder_of[name[: -len("_tests")]], []).extend(libs)

    def closure(names):
        seen, todo = set(), list(names)
        while todo:
            t = todo.pop()
            if t in seen:
                continue
            seen.add(t)
            todo.extend(links.get(t, ()))
        return {folder_of[t] for t in seen if t in folder_of}

    return {folder: closure(libs) for folder, libs in test_libs.items()}


def module_of_test(path):
    parts = path.split("/")
    return "/".join(parts[: parts.index("tests")]) if "tests" in parts else None


def check(root):
    test_folders = cmake_targets(root)
    faults = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("build", ".git", "node_modules"))
        for name in sorted(filenames):
            if not name.endswith(SOURCES):
                continue
            path = os.path.relpath(os.path.join(dirpath, name), root)
            room = room_of(path)
            if room is None:
                continue
            allowed = set(RULES[room]) | {room}
            module = module_of_test(path)
            if module is not None:
                allowed |= test_folders.get(module, set())
            for number, line in enumerate(open(os.path.join(dirpath, name), errors="replace"), 1):
                m = INCLUDE.match(line)
                if not m or not os.path.exists(os.path.join(root, m.group(1))):
                    continue
                target = m.group(1)
                if not reaches(allowed, target):
                    faults.append(f"{path}:{number}: {room} may not include {target}")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f"layering: {len(faults)} include(s) break the table in scripts/check-layers.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
