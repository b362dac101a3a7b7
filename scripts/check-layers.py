#!/usr/bin/env python3
"""The layering check: which folder may include which, and where each duty
stands.

Every `#include "..."` of ours must name a file of the including folder's
own room or of a room the table below lets it reach. A test file may also
reach what its module's test libraries link (TEST_LIBS in its CMakeLists).
Each row names only what its room includes, and an app room's row only the
rooms after it. Each duty of the duty table is written in its one place:
a copy elsewhere, outside its named exceptions, is refused. Prints each
offending `file:line` (or row) and exits 1; exits 0 when all is in order.

    scripts/check-layers.py [ROOT]
"""
import os
import re
import sys

# room: the rooms it may include besides itself, and no more than it
# includes: an entry no file of its room includes is refused too (see
# `unused_entries`). The longest room that holds a file is its room; "*" is
# everything of ours. The core's headers the app's rooms use are named one
# by one; start/wiring, which joins the core to the app, includes the core
# as a whole.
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
media/srtp:                 base media/common
media/rtp:                  base media/common
media/dtls:                 base media/common media/testing
media/ice:                  base media/common media/testing
media/sctp:                 base media/common media/testing
media/rtcp:                 base media/common media/testing
media/packet:               base media/common media/rtp
media/format:               base media/common media/packet
media/bwe:                  base media/common media/testing media/rtcp
media/pacer:                media/common media/rtcp media/bwe
media/sdp:                  base media/common media/testing media/rtp media/packet media/format media/ice
media/streams:              base media/common media/testing media/rtp media/packet media/format media/rtcp media/pacer
media/dtls_time:            base media/dtls
media/rtc:                  base media
capture:                    base platform i18n
encode:                     base capture
transport:                  base platform protocol media netem encode
core/state:                 base platform protocol i18n capture transport/signaling/messages
core/quality:               base transport/signaling
core/admission:             base platform protocol i18n transport/signaling core/state
core/orchestrator:          base platform i18n hw capture encode transport/signaling core/state core/quality
                            core/admission transport/webrtc/viewer_signal.hpp
core/session:               base platform protocol i18n capture encode clipboard media transport core/state
                            core/quality core/orchestrator/agent/neighbours.hpp
                            core/orchestrator/agent/session_event.hpp core/orchestrator/agent/end_detail.hpp
                            core/orchestrator/relay/relay.hpp core/orchestrator/offload/book.hpp
                            core/orchestrator/offload/job.hpp core/orchestrator/offload/step.hpp
input:                      base platform protocol capture core/session/input_session core/session/cursor_report
                            core/session/game_input core/session/input_reach
app/src/main.cpp:           app/src/start
app/src/start/wiring:       base platform protocol i18n capture encode clipboard input transport core app/src/owner
                            app/src/helper app/src/logs app/src/ground
app/src/start:              base platform protocol i18n media/dtls/crypto_provider.hpp transport/signaling core/state
                            core/orchestrator/agent/agent.hpp core/orchestrator/agent/exit.hpp
                            core/session/input_session/injector.hpp core/session/owner_hotkeys/combo.hpp
                            core/session/own_windows/guard.hpp core/session/game_access/access.hpp
                            core/session/input_reach/input_reach.hpp game-helper app/src/window app/src/owner
                            app/src/supervision app/src/diagnostics app/src/helper app/src/updater app/src/logs
                            app/src/ground
app/src/window:             base platform i18n capture/game transport/signaling core/state
                            core/orchestrator/agent/agent.hpp core/orchestrator/agent/status.hpp
                            core/orchestrator/agent/settings_save.hpp core/orchestrator/agent/neighbours.hpp
                            core/orchestrator/agent/log_targets.hpp core/admission/trusted/view.hpp
                            core/admission/viewer_keys/viewer_key.hpp app/src/owner app/src/supervision
                            app/src/diagnostics app/src/helper app/src/logs app/src/ground
app/src/owner:              base platform i18n core/state core/orchestrator/agent/agent.hpp
                            core/orchestrator/agent/status.hpp core/orchestrator/agent/events.hpp
                            core/session/input_session/hotkeys.hpp core/session/owner_hotkeys/combo.hpp app/src/helper
                            app/src/ground
app/src/supervision:        base platform protocol i18n core/state core/orchestrator/agent/agent.hpp
                            core/orchestrator/agent/status.hpp core/orchestrator/agent/settings_save.hpp
                            core/orchestrator/agent/run_loop.hpp core/session/input_session/injector.hpp
                            app/src/diagnostics app/src/updater app/src/logs app/src/ground
app/src/diagnostics:        base platform protocol i18n core/state core/orchestrator/agent/agent.hpp
                            core/orchestrator/agent/status.hpp core/orchestrator/agent/events.hpp app/src/helper
                            app/src/updater app/src/logs app/src/ground
app/src/helper:             base platform i18n core/state core/orchestrator/agent/agent.hpp
                            input/fakerinput/platform/probe.hpp game-helper app/src/updater app/src/ground
app/src/updater:            base platform i18n core/state core/orchestrator/agent/agent.hpp
                            core/orchestrator/agent/status.hpp core/orchestrator/agent/events.hpp
                            core/orchestrator/agent/exit.hpp app/src/logs app/src/ground
app/src/logs:               base platform core/state core/orchestrator/agent/neighbours.hpp
app/src/ground:             base platform protocol i18n transport/signaling core/state
                            core/orchestrator/agent/agent.hpp core/orchestrator/agent/exit.hpp
                            core/orchestrator/goodbye/goodbye.hpp core/orchestrator/secure_desktop/watch.hpp
app/ui:
tools/devbackend:           base platform protocol core/state core/orchestrator/agent/handshake
tools/sim-msiexec:          base platform
tests/e2e:                  *
bench:                      *
fuzz:                       *
game-helper:                base platform i18n
"""

# What the layout never lets a room include, whatever its row says: the
# rooms (a room and every room below it in the tree), what they never reach
# ("*": anything of ours), what they may reach all the same, and why. A
# refusal says "never: {why}"; a row that names such a room is refused too.
NEVER = [
    {"rooms": ["base"], "never": ["*"], "but": [],
     "why": "base is the ground floor every module shares: it includes nothing of ours"},
    {"rooms": ["platform", "protocol", "media"], "never": ["*"], "but": ["base"],
     "why": "the platform layer, the data-channel messages and the media stack stand on base alone, each built and "
            "tested by itself"},
    {"rooms": ["core/session"], "never": ["core/admission", "input", "app"], "but": [],
     "why": "the session runs what admission decided and injects through the ports the wiring hands it: it never "
            "reaches the admission, the input backends or the app"},
    {"rooms": ["core/orchestrator"], "never": ["core/session"], "but": [],
     "why": "the orchestrator reaches the session driver only through its ports, whose headers it owns"},
]


def never_why(room, target):
    """Why `room` may never include `target` (a path or a row's entry), or
    None. A rule's room may always reach within itself (its row says
    what)."""
    for rule in NEVER:
        own = [r for r in rule["rooms"] if reaches([r], room)]
        if not own:
            continue
        if reaches(rule["never"], target) and not reaches(rule["but"] + own, target):
            return rule["why"]
    return None


def never_faults(rules=None):
    """Rows that name what their room may never include."""
    rules = RULES if rules is None else rules
    faults = []
    for room, allowed in sorted(rules.items()):
        for entry in sorted(allowed):
            why = never_why(room, entry)
            if why:
                faults.append(f"table: {room} names {entry}, which it may never include: {why}")
    return faults


# The app's rooms from start down to ground: a row of one of them names only
# rooms after it (see `order_faults`), whatever its files include.
APP_ORDER = ["start", "window", "owner", "supervision", "diagnostics", "helper", "updater", "logs", "ground"]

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
    return rules


RULES = parse_table(TABLE)


def room_of(path, rules=None):
    """The longest room of `rules` (the table's) that holds `path`."""
    best = None
    for room in RULES if rules is None else rules:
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
            linked = test_folders.get(module, set()) if module is not None else set()
            for number, line in enumerate(open(os.path.join(dirpath, name), errors="replace"), 1):
                m = INCLUDE.match(line)
                if not m or not os.path.exists(os.path.join(root, m.group(1))):
                    continue
                target = m.group(1)
                # A test reaches what its test libraries link.
                if reaches(linked, target):
                    continue
                if never_why(room, target) or not reaches(allowed, target):
                    faults.append(f"{path}:{number}: {room} may not include {target}: {why_refused(room, target)}")
    return faults


def why_refused(room, target):
    """A wrong direction (the target's room stands on this one, so the
    include would make a loop), a room the layout never lets it reach, or a
    header its row does not name yet."""
    other = room_of(target)
    if other is not None and other != room and room in rooms_reached(other):
        return f"the wrong direction: {other} stands on {room}"
    never = never_why(room, target)
    if never:
        return f"never: {never}"
    return f"not in the row of {room} yet: name it there if {room} is to use it"


def rooms_reached(start, rules=None):
    """The rooms `start` reaches through its row and theirs."""
    rules = RULES if rules is None else rules

    def named(entry):
        if entry == "*":
            return set(rules)
        return {r for r in rules if r == entry or r.startswith(entry + "/") or r == room_of(entry, rules)}

    seen, todo = set(), [start]
    while todo:
        for other in set().union(*(named(e) for e in rules.get(todo.pop(), ()))) - seen:
            seen.add(other)
            todo.append(other)
    return seen


def order_faults(rules=None):
    """Rows of the app's rooms that name a room before their own."""
    rules = RULES if rules is None else rules
    faults = []
    for room, allowed in sorted(rules.items()):
        own = app_room(room)
        if own is None:
            continue
        for entry in sorted(allowed):
            other = app_room(entry)
            if other is not None and other != own and APP_ORDER.index(other) < APP_ORDER.index(own):
                faults.append(f"table: {room} names {entry}, a room before its own")
    return faults


def app_room(path):
    parts = path.split("/")
    if len(parts) >= 3 and parts[:2] == ["app", "src"] and parts[2] in APP_ORDER:
        return parts[2]
    return None


def unused_entries(root, rules=None):
    """Row entries that no file of their room includes."""
    rules = RULES if rules is None else rules
    included = {}
    for path, text in sources(root):
        room = room_of(path, rules)
        if room is None:
            continue
        for line in text.splitlines():
            m = INCLUDE.match(line)
            if m and os.path.exists(os.path.join(root, m.group(1))):
                included.setdefault(room, set()).add(m.group(1))
    faults = []
    for room, allowed in sorted(rules.items()):
        for entry in sorted(allowed - {"*"}):
            if not any(reaches({entry}, t) for t in included.get(room, ())):
                faults.append(f"table: {room} names {entry}, which no file of it includes")
    return faults


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("build", ".git", "node_modules"))
        for name in sorted(filenames):
            if name.endswith(SOURCES):
                full = os.path.join(dirpath, name)
                with open(full, errors="replace") as f:
                    yield os.path.relpath(full, root), f.read()


# Test code makes the states the program meets (a crashed temporary, a
# switch its runner sets, a clock read on its own) with the calls themselves.
TEST_CODE = re.compile(r"(^|/)(tests|testing)/|^(bench|fuzz)/")

# The parts the duty table's patterns are made of: a zero however it is
# written ("0", "0LL", "std::int64_t{0}", "int64_t(0)", "INT64_C(0)"); a
# value that names itself Unix milliseconds ("now_unix_ms",
# "c.wall_unix_ms()", "s.unix_now()"); and a span taken in milliseconds
# however base's helper or the standard's cast is qualified ("to_ms",
# "base::whole_ms", "::halvern::base::to_ms", "duration_cast<milliseconds>").
ZERO = r"(?:0[uUlL]*\b|[\w:]+\s*\{\s*0?\s*\}|[\w:]+\(\s*0\s*\)|INT64_C\(\s*0\s*\))"
UNIX_MS = r"(?<![\w.>:*-])[\w.>:*-]*(?:unix_ms|unix_now)\w*(?:\s*\(\s*\))?"
TO_MS = (r"(?:[\w:]*::)?(?:to_ms|whole_ms)\s*\(|(?:[\w:]*::)?duration_cast\s*<\s*(?:[\w:]*::)?milliseconds\s*>"
         r"\s*\(")
TMP = r"\b(?:\w*_)?(?:tmp|temp)(?:_\w*)?\b"
MAX = r"std::max\s*(?:<[^<>;]*(?:<[^<>;]*>)?[^<>;]*>)?\s*\("


def clamps(name):
    """The ways a value `name` (a pattern) is held at 0: through max, behind
    a comparison, or set to 0 when it is below."""
    return (rf"{MAX}\s*{name}\s*,\s*{ZERO}\s*\)|{MAX}\s*{ZERO}\s*,\s*{name}\s*\)"
            rf"|{name}\s*\)?\s*<=?\s*{ZERO}\s*\?\s*{ZERO}|{name}\s*\)?\s*>=?\s*{ZERO}\s*\?[^;]*?:\s*{ZERO}"
            rf"|if\s*\(\s*{name}\s*<=?\s*{ZERO}\s*\)\s*\{{?\s*(?:{name}\s*=|return)\s*{ZERO}\s*;")


def taken_then_clamped(reading):
    """A name given `reading` and held at 0 within the next lines."""
    return (rf"\b(?P<{reading[0]}>\w+)\s*=\s*[^;=]*?(?:{reading[1]})[^;]*;"
            rf"(?:(?!\b(?P={reading[0]})\s*=[^=])[\s\S]){{0,600}}?"
            rf"(?:{clamps(f'(?P={reading[0]})')})")


# The C++ library's file streams, by every name a use of one links: its
# constructors, members and tables, and those of the file buffer under it.
CXX_FILE_STREAM = (r"(?:(?:vtable|VTT|typeinfo) for )?std::(?:(?:__cxx11::)?basic_(?:i|o)?fstream|basic_filebuf"
                   r"|__basic_file)<.+")

# The calls of the libraries the tree links that open files and folders,
# start processes or open sockets, by library: the system's too, whichever
# library makes them (`transport/` keeps Asio's sockets, as it keeps the
# C library's). What else those libraries do computes: fmt's formatting,
# OpenSSL's memory BIOs, digests and certificates in hand, GLib's strings,
# Asio's addresses, timers and run loop.
LIBRARY_FILES = [
    # fmt's files, and the output file it opens
    r"(?:(?:vtable|VTT|typeinfo) for )?fmt::v\d+::(?:file|buffered_file|ostream)(?:::.+)?",
    r"fmt::v\d+::(?:output_file|getpagesize)\b.*",
    # OpenSSL's file and descriptor BIOs, and what it loads by a file's or a
    # folder's name
    r"BIO_(?:s|new)_(?:file|fd)",
    r"SSL(?:_CTX)?_use_(?:certificate(?:_chain)?|PrivateKey|RSAPrivateKey|serverinfo)_file",
    r"SSL_CTX_(?:load_verify_(?:locations|file|dir|store)|set_default_verify_(?:paths|file|dir|store))",
    r"SSL_(?:load_client_CA_file(?:_ex)?|add_(?:file|dir|store)_cert_subjects_to_stack)",
    r"X509_STORE_(?:load_\w+|set_default_paths(?:_ex)?)", r"X509_LOOKUP_(?:file|hash_dir|store|load_\w+|add_\w+)",
    r"X509_load_(?:cert|crl|cert_crl)_file\w*", r"RAND_(?:load|write)_file", r"N?CONF_load|CONF_modules_load_file\w*",
    r"OSSL_STORE_open\w*",
    # Asio's TLS context, by a file's or a folder's name
    r"boost::asio::ssl::context::(?:use_\w+_file|load_verify_file|add_verify_path|set_default_verify_paths)",
    # Beast's file bodies
    r"boost::beast::file_(?:posix|stdio)::.+",
    # GLib's and GIO's files and folders
    r"g_file_(?!error_(?:quark|from_errno)$)\w+", r"g_dir_\w+", r"g_mapped_file_new\w*", r"g_io_channel_new_file",
    r"g_key_file_(?:load_from_\w+|save_to_file)",
    r"g_(?:f?open|creat|freopen|remove|unlink|mkdir(?:_with_parents)?|rmdir|l?stat|access|chmod|chdir|utime|fsync"
    r"|mkstemp(?:_full)?|mkdtemp(?:_full)?|dir_make_tmp)",
    # zlib's files
    r"gz(?:open(?:64)?|dopen)",
]
LIBRARY_PROCESSES = [r"g_spawn_\w+", r"g_subprocess_\w+", r"g_child_watch_\w+", r"g_app_info_launch\w*"]
# Asio's sockets and resolver, compiled once in base/: what a module links
# of them, whatever socket, acceptor or resolver it holds.
ASIO_SOCKETS = (r"boost::asio::detail::(?:(?:reactive_socket_service_base|resolver_service_base)::.+"
                r"|socket_ops::(?!(?:host_to_network|network_to_host)_\w+$|inet_(?:ntop|pton)$).+)")
LIBRARY_SOCKETS = [
    ASIO_SOCKETS,
    # OpenSSL's socket BIOs
    r"BIO_(?:s|new)_(?:socket|connect|accept|datagram\w*|dgram\w*)", r"BIO_new_(?:buffer_)?ssl_connect",
    r"BIO_(?:socket|connect|bind|listen|accept(?:_ex)?|closesocket|lookup(?:_ex)?|get_host_ip|get_port"
    r"|gethostbyname|sock_init|sock_info|socket_ioctl|socket_nbio|get_accept_socket|set_tcp_ndelay)",
    # GLib's sockets and names
    r"g_(?:socket|resolver|network|tcp|inet_socket_address|unix_socket_address|unix_connection)_\w+",
]
# The connections other libraries open to the system's own servers: the
# display's and the buses'.
LIBRARY_CONNECTIONS = [r"XOpenDisplay", r"sd_bus_(?:open|default)\w*", r"g_bus_get\w*", r"g_dbus_connection_new\w*"]


def any_of(patterns):
    """One pattern that takes what any of `patterns` takes, whole."""
    return "|".join(f"(?:{p})" for p in patterns)


# One place per duty: a name, the words one of its copies cannot lack (a
# file without any is not read further), the pattern of its copies (matched
# outside comments and, unless the row reads them, outside quoted texts; the
# path of an include is code), the places it may stand, what to call instead (a
# refusal prints it), and today's exceptions, each with the reason it stays
# where it is. An exception of a row read by its symbols names the file and
# the calls it keeps ("calls", patterns of the names the symbol check shows:
# `write(?)`, `clock_gettime(CLOCK_REALTIME)`): any other call of the row in
# that file is refused as anywhere else. Each call it keeps is held by a use
# of it there, else by a copy in the file's text (a header's default argument
# no object takes); one that keeps no call holds a copy in its text alone (a
# member of ours spelt like the call).
DUTIES = [
    {
        "duty": "libcurl",
        "symbols": [r"curl_\w+"],
        "words": ("curl",),
        "pattern": r"\bcurl_\w+\s*\(|#\s*include\s*[<\"]\s*curl/",
        "places": ["app/src/ground/https_client/"],
        "instead": "fetch over HTTPS through `app/src/ground/https_client` (`https_client::Client`)",
        "exceptions": {},
    },
    {
        "duty": "the environment",
        "symbols": [r"(?:std::)?(?:__)?(?:secure_)?getenv", r"_{0,2}environ", r"g_getenv", r"g_get_environ",
                    r"g_listenv", r"(?:un)?setenv", r"putenv", r"clearenv", r"g_(?:un)?setenv"],
        "words": ("getenv", "GetEnvironmentVariable"),
        "pattern": r"\w*getenv\s*\(|\bGetEnvironmentVariable[AW]?\s*\(",
        "places": ["platform/linux/env.cpp"],
        "instead": "read the environment through `platform::Environment` (`platform::system_environment()`), "
                   "once where the program reads it, and hand the answer on",
        "exceptions": {
            "base/log/stderr_sink.cpp": {
                "calls": ["getenv"],
                "why": "base includes nothing of ours: the log front reads NO_COLOR below the platform's "
                       "environment reader"},
            "base/thread.cpp": {
                "calls": ["getenv"],
                "why": "base includes nothing of ours: the thread helper reads its stack switch below the "
                       "platform's environment reader"},
        },
    },
    {
        "duty": "rename",
        "symbols": [r"rename", r"renameat2?", r"std::filesystem::rename", r"g_rename"],
        "words": ("rename",),
        "pattern": r"(?<![\w>.])::rename(?:at2?)?\s*\(|\bstd::(?:filesystem::)?rename\s*\(|\bfs::rename\s*\("
                   r"|(?<![\w:.>])renameat2?\s*\(|\bg_rename\s*\(|(?:^[ \t]*|(?<=[;{}()=!&|,?])\s*|\breturn\s+)rename\s*\(",
        "places": ["platform/linux/files.cpp"],
        "instead": "rename through the file layer (`platform::FileSystem::rename`); a record is put in place with "
                   "`platform::replace_record`",
        "exceptions": {
            "platform/files.hpp": {
                "calls": [],
                "why": "the file layer's own interface: its no-replace rename falls back on its own member rename"},
        },
    },
    {
        "duty": "the whole-record writer",
        "symbols": [r"halvern::platform::(?:write_flushed|rename_durably)"],
        "words": ("rename",),
        "texts": True,
        "pattern": r"\brename_durably\s*\(|\"[^\"\n]*\.tmp\b[^\"\n]*\"(?:(?!\"[^\"\n]*\.tmp)[\s\S])*?"
                   r"(?:\.|->)rename(?:_no_replace)?\s*\(|(?:\.|->)rename(?:_no_replace)?\s*\(\s*\*?[\w.>-]*?"
                   r"(?:tmp|temp)\w*\s*,",
        "places": ["platform/durable.cpp", "platform/durable.hpp"],
        "instead": "put a record in place with `platform::replace_record`",
        "exceptions": {
            "app/src/updater/apply/swap.cpp": {
                "calls": ["halvern::platform::rename_durably"],
                "why": "the backup is the running program copied by the file layer and read back against its digest "
                       "before its rename: no bytes in hand to give the record writer"},
            "core/state/config/identity.cpp": {
                "calls": ["halvern::platform::write_flushed", "halvern::platform::rename_durably"],
                "why": "the device identity is written once and never over another (Overwrite::Never), a mode the "
                       "record writer lacks; its temporary's fixed name is made new (CreateMode::Fresh)"},
            "core/state/records/run_state/writer.cpp": {
                "calls": ["halvern::platform::rename_durably"],
                "why": "the run state hands its flush to its own thread and writes without locks on the panic path, "
                       "steps the record writer keeps together; its two temporaries' fixed names are made new "
                       "(CreateMode::Fresh)"},
            "app/src/ground/access_cache/access_cache.cpp": {
                "calls": ["halvern::platform::write_flushed", "halvern::platform::rename_durably"],
                "why": "one writer in one process, whose tests inject faults at its temporary's fixed name, made "
                       "new (CreateMode::Fresh) and flushed before its rename"},
            "core/state/config/entry_record.cpp": {
                "calls": ["halvern::platform::write_flushed", "halvern::platform::rename_durably"],
                "why": "one writer thread in one process, whose tests inject faults at its temporary's fixed name, "
                       "made new (CreateMode::Fresh) and flushed before its rename"},
            "core/state/records/journal/writer.cpp": {
                "calls": ["halvern::platform::write_flushed", "halvern::platform::rename_durably"],
                "why": "the journal's own thread is its one writer, beside its appends; its rewrite's temporary's "
                       "fixed name is made new (CreateMode::Fresh) and flushed before its rename"},
            "core/state/records/agent_events/file_writer.cpp": {
                "calls": ["halvern::platform::write_flushed", "halvern::platform::rename_durably"],
                "why": "the queue file's own thread is its one writer; its temporary's fixed name is made new "
                       "(CreateMode::Fresh) and flushed before its rename"},
            "app/src/updater/apply/restore.cpp": {
                "calls": [],
                "why": "the backup is copied back by the file layer, read back against its digest and moved over a "
                       "program that may be running, with the file in the way set aside: no bytes in hand to give "
                       "the record writer"},
            "platform/exe_replace.cpp": {
                "calls": [],
                "why": "the program's new executable is copied from a descriptor with its mode kept: no bytes in "
                       "hand to give the record writer"},
            "core/state/config/settings_writer.cpp": {
                "calls": ["halvern::platform::write_flushed"],
                "why": "where another program holds config.json and the replace fails, the settings are written "
                       "over in place (emptied only when it is a file of its own), after their whole text is kept "
                       "beside it in a copy made new: the one record written in place"},
        },
    },
    {
        # A temporary opened to be emptied or appended to finds what a link
        # put at its name; made new, it never does. A temporary is a name
        # with "tmp" or "temp" in it ("tmp", "log_tmp", "temp_file", ".tmp").
        "duty": "the temporary made new",
        "words": ("tmp", "temp"),
        "texts": True,
        "pattern": rf"\bwrite_flushed\s*\((?=[^;]*?{TMP})(?![^;]*?CreateMode::(?:Fresh|Exclusive)\b)"
                   rf"|(?:\.|->)create\s*\(\s*[^;,()]*?{TMP}[^;,]*,(?!\s*(?:[\w:]*::)?CreateMode::(?:Fresh|Exclusive)\b)"
                   rf"|\b(?:open|openat)\s*\((?=[^;]*?{TMP})(?=[^;]*?\bO_CREAT\b)(?![^;]*?\bO_EXCL\b)",
        "places": ["platform/linux/files.cpp", "platform/durable.cpp"],
        "instead": "make a temporary new: `platform::replace_record` draws its name, and a fixed name is made with "
                   "`platform::CreateMode::Fresh`",
        "exceptions": {},
    },
    {
        "duty": "the wall clock's reading",
        "symbols": [r"std::chrono::(?:_V2::)?(?:system|high_resolution|utc|tai|gps|file)_clock::now",
                    r"std::filesystem::__file_clock::now", r"gettimeofday", r"time", r"timespec_get", r"ftime",
                    r"g_get_real_time", r"g_get_current_time",
                    r"clock_gettime\((?:CLOCK_REALTIME|CLOCK_REALTIME_COARSE|CLOCK_REALTIME_ALARM|CLOCK_TAI)\)"],
        "words": ("_clock", "CLOCK_", "gettimeofday", "time", "GetSystemTime"),
        "pattern": r"\b(?:system|utc|tai|gps|file|high_resolution)_clock::now\s*\("
                   r"|\bclock_gettime\s*\(\s*CLOCK_(?:REALTIME|TAI)\w*|\bgettimeofday\s*\(|\btimespec_get\s*\("
                   r"|(?<![\w.>])(?:std::|::)?time\s*\(\s*(?:nullptr|NULL|0|&\s*[\w.]+)\s*\)"
                   r"|\bGetSystemTime\w*\s*\(",
        "places": ["base/time.cpp"],
        "instead": "read the wall clock through `base::Clock::wall_unix_ms` (`base::unix_ms_now` for a value that "
                   "cannot be negative)",
        "exceptions": {
            "app/src/logs/log_file/log_time.cpp": {
                "calls": ["std::chrono::_V2::system_clock::now"],
                "why": "the log's stamps are microseconds, finer than the Clock's milliseconds"},
            "core/session/session/injection_lane.cpp": {
                "calls": ["std::chrono::_V2::system_clock::now"],
                "why": "the injection lane's stamps are microseconds, finer than the Clock's milliseconds"},
            "app/src/supervision/stall_stack/signal_copy.cpp": {
                "calls": [r"clock_gettime\(CLOCK_REALTIME\)"],
                "why": "a timed wait's deadline, which the C library takes on the real-time clock"},
            "core/orchestrator/agent/agent.cpp": {
                "calls": ["std::chrono::_V2::system_clock::now"],
                "why": "nanoseconds that seed the reconnect jitter when the system gives no random seed"},
            "core/state/records/journal/entry.cpp": {
                "calls": ["std::chrono::_V2::system_clock::now"],
                "why": "nanoseconds that seed an entry id when the system gives no random bytes"},
            "core/state/records/run_state/previous_run.cpp": {
                "calls": ["std::chrono::_V2::system_clock::now"],
                "why": "nanoseconds that seed a fallback when the system gives no random bytes"},
            "core/admission/viewer_keys/store/grant_token.cpp": {
                "calls": ["std::chrono::_V2::system_clock::now"],
                "why": "nanoseconds that fill a grant token when the system gives no random bytes"},
            "core/orchestrator/owner_request/owner_request.hpp": {
                "calls": ["std::chrono::_V2::system_clock::now"],
                "why": "an owner request's age is kept on the wall clock's own time points"},
            "media/dtls_time/gettimeofday.cpp": {
                "calls": [r"clock_gettime\(CLOCK_REALTIME\)"],
                "why": "the stand-in gettimeofday OpenSSL's DTLS timers call, which reads the real clock outside a "
                       "test's scope"},
            "base/runtime/asio_impl.cpp": {
                "calls": ["gettimeofday"],
                "why": "Asio, compiled once here, reads the time of day inside its own deadline timers' clock"},
        },
    },
    {
        "duty": "the clamped Unix-ms reading",
        "words": ("unix_ms", "unix_now"),
        "pattern": clamps(UNIX_MS) + "|" + taken_then_clamped(("wall", r"\bwall_unix_ms\s*\(\s*\)")),
        "places": ["base/time.hpp"],
        "instead": "read Unix milliseconds that cannot be negative with `base::unix_ms_now` "
                   "(`base::non_negative_ms` for a value in hand)",
        "exceptions": {},
    },
    {
        "duty": "the whole milliseconds between two instants",
        "words": ("to_ms", "whole_ms", "milliseconds"),
        "pattern": rf"[<>]=?\s*[\w.>*()-]+\s*\?\s*(?:[^;:?]|::)*?(?:{TO_MS})[^;?]*?:\s*{ZERO}"
                   rf"|[<>]=?\s*[\w.>*()-]+\s*\?\s*{ZERO}\s*:\s*[^;]*?(?:{TO_MS})"
                   rf"|{MAX}\s*{ZERO}\s*,[^;]*?(?:{TO_MS})|{MAX}[^;]*?(?:{TO_MS})[^;]*?,\s*{ZERO}\s*\)"
                   rf"|static_cast<(?:std::)?uint64_t>\(\s*(?:{TO_MS})"
                   rf"|" + taken_then_clamped(("ms", TO_MS)),
        "places": ["base/time.hpp"],
        "instead": "take whole milliseconds that cannot be negative with `base::whole_ms` (`base::to_ms` where a "
                   "negative span is kept)",
        "exceptions": {
        },
    },
    {
        # A clock read by a value the code does not show (a parameter, a
        # table) may be the wall clock: refused where the wall clock is.
        "duty": "a clock the code does not name",
        "symbols": [r"clock_gettime\(\?\)"],
        "places": ["base/"],
        "instead": "name the clock: the wall clock through `base::Clock::wall_unix_ms`, a span on "
                   "`std::chrono::steady_clock` (`base::Clock::now`)",
        "exceptions": {},
    },
    {
        "duty": "a library loaded at run time",
        "symbols": [r"dl(?:open|mopen|sym|vsym|close|error|info|addr1?)"],
        "places": ["platform/"],
        "instead": "link the library, or load it in the platform beside the facility that needs it (the shell "
                   "loads WebKitGTK there)",
        "exceptions": {
            "media/dtls/detail/openssl_time.cpp": {
                "calls": ["dlsym"],
                "why": "the DTLS timers' stand-in clock is checked where OpenSSL's own library looks gettimeofday "
                       "up; the media stack stands on base alone, below the platform"},
        },
    },
    {
        "duty": "a socket",
        "symbols": [r"socket(?:pair)?", r"bind", r"connect", r"listen", r"accept4?", r"send(?:to|msg|mmsg)?",
                    r"recv(?:from|msg|mmsg)?", r"[gs]etsockopt", r"getsockname", r"getpeername", r"shutdown",
                    r"getaddrinfo", r"freeaddrinfo", r"gai_strerror", r"getnameinfo", r"getifaddrs", r"freeifaddrs",
                    r"if_(?:nametoindex|indextoname|nameindex|freenameindex)"] + LIBRARY_SOCKETS,
        # The calls on a descriptor a socket needs, which are the system
        # row's elsewhere: where sockets are made, they are the sockets'.
        "descriptors": [r"close", r"poll", r"ppoll", r"fcntl(?:64)?", r"epoll_\w+"],
        "places": ["platform/", "base/", "transport/"],
        "instead": "talk over the network through `transport/` (the peer socket, the signalling client) or the "
                   "platform's own channels",
        # None may be added.
        "exceptions": {
            "app/src/start/startup/test_commands.cpp": {
                "calls": ["socket", "listen", "accept4", "recv", "send"],
                "why": "a development build's tests hand the page's commands over a Unix socket of their own"},
            "tools/devbackend/loopback_server.cpp": {
                "calls": ["setsockopt", ASIO_SOCKETS],
                "why": "the stand-in backend is no part of the agent: its loopback server bounds each exchange on "
                       "the socket Asio gives it"},
            "tools/devbackend/agent_server.cpp": {
                "calls": [ASIO_SOCKETS],
                "why": "the stand-in backend is no part of the agent: it serves the agent's signalling on Asio's "
                       "sockets"},
            "tools/devbackend/viewer_server.cpp": {
                "calls": [ASIO_SOCKETS],
                "why": "the stand-in backend is no part of the agent: it serves the viewer's page and its "
                       "signalling on Asio's sockets"},
            "tools/devbackend/update_server.cpp": {
                "calls": [ASIO_SOCKETS],
                "why": "the stand-in backend is no part of the agent: it serves the updater's manifest and "
                       "package on Asio's sockets"},
            "tools/devbackend/report_serve.cpp": {
                "calls": [ASIO_SOCKETS],
                "why": "the stand-in backend is no part of the agent: it takes the agent's reports on Asio's "
                       "sockets"},
            "tools/devbackend/port_taken.hpp": {
                "calls": [ASIO_SOCKETS],
                "why": "the stand-in backend is no part of the agent: it tells a port another program holds by "
                       "binding it on an Asio socket"},
        },
    },
    # The code above the platform is written as if the platform were the
    # one the program was designed for: the system's calls are the
    # platform's. The row is written as what is allowed: every name the C
    # library defines is the system's but those that compute (`computes`),
    # and a call of the C library nobody listed is refused. The C++
    # library's files and processes are the system's too, and so are the
    # files, processes and connections of the other libraries the tree
    # links (their sockets are the socket row's); `syscall` is judged by its
    # number. base stands below the platform (it includes
    # nothing of ours), so the runtime, the log front and the thread helper
    # call the system themselves. Read by the symbols alone: the text of a
    # call such as `open(` is every other method's too.
    {
        "duty": "a call of the system",
        "c_library": True,
        "symbols": [r"std::filesystem::(?!(?:__cxx11::)?(?:path|filesystem_error)(?:::|$)).+", CXX_FILE_STREAM]
                   + LIBRARY_FILES + LIBRARY_PROCESSES + LIBRARY_CONNECTIONS,
        # What computes, of the C library's names: memory, text, numbers,
        # threads and their locks, errno, the program's own process and
        # thread id, writing to the standard streams (a stream above the
        # platform is one of them: every call that opens another is
        # refused), and ending the process. `clock_gettime` is named with
        # its clock, `syscall` with its number and `write` with its
        # descriptor.
        "computes": [
            # memory
            r"(?:__libc_)?(?:malloc|calloc|realloc|reallocarray|free|aligned_alloc|posix_memalign|memalign)",
            r"malloc_usable_size", r"(?:__)?(?:raw)?mem(?:cpy|move|set|cmp|chr|rchr|mem|ccpy|pcpy)", r"__mem\w+_chk",
            r"(?:explicit_)?bzero", r"__explicit_bzero_chk",
            # text
            r"(?:__)?str\w*", r"__str\w+_chk", r"(?:__)?(?:v?sn?printf|v?asprintf)", r"__v?sn?printf_chk",
            r"__v?asprintf_chk", r"(?:__isoc(?:99|23)_)?v?sscanf", r"__isoc23_strto\w+", r"ato(?:i|l|ll|f)",
            r"wcs\w*", r"wmem\w*", r"__wmem\w*_chk", r"mbs\w*", r"__mbs\w*_chk", r"mbr?towc", r"wcr?tomb",
            r"__wcr?tomb_chk", r"localeconv", r"inet_(?:pton|ntop|aton|ntoa|addr)", r"mbrlen", r"mblen", r"btowc",
            r"wctob", r"towlower", r"towupper",
            r"isw\w+", r"wctype", r"(?:is(?:alnum|alpha|blank|cntrl|digit|graph|lower|print|punct|space|upper"
            r"|xdigit|ascii)|to(?:upper|lower))(?:_l)?", r"__ctype_\w+", r"__(?:isw?|tow?|str|wcs|nl_langinfo)\w*_l",
            # numbers
            r"l?l?abs", r"l?l?div", r"qsort(?:_r)?", r"bsearch", r"l(?:find|search)", r"(?:__)?(?:isinf|isnan|finite|"
            r"fpclassify|signbit)\w*", r"frexp\w*", r"ldexp\w*", r"modf\w*", r"scalbn\w*", r"copysign\w*",
            r"gmtime(?:_r)?", r"timegm", r"difftime", r"ffs\w*", r"__sched_cpu\w+",
            r"__libc_current_sigrt(?:min|max)",
            # threads and their locks
            r"pthread_(?!kill|sigqueue|sigmask|cancel|atfork|(?:attr_)?[sg]etaffinity_np|(?:attr_)?setsched\w*"
            r"|attr_setinheritsched|attr_setsigmask_np)\w+",
            r"__pthread_(?!atfork)\w+", r"sem_(?:init|destroy|wait|timedwait|clockwait|trywait|post|getvalue)",
            r"(?:thrd|mtx|cnd|tss)_\w+", r"call_once", r"sched_yield", r"nanosleep", r"usleep", r"sleep",
            r"__libc_single_threaded", r"__cxa_thread_atexit_impl", r"clock_gettime\((?!\?\)).*\)",
            r"syscall\(SYS_futex\)",
            # errno, and the program's own process and thread id
            r"__errno_location", r"getpid", r"gettid", r"syscall\(SYS_(?:gettid|getpid)\)",
            # writing to the standard streams
            r"stdout", r"stderr", r"f?putw?c(?:_unlocked)?", r"f?putws?", r"f?puts(?:_unlocked)?",
            r"fwrite(?:_unlocked)?", r"fflush(?:_unlocked)?", r"v?f?printf", r"v?f?wprintf", r"__v?f?printf_chk",
            r"perror", r"putchar(?:_unlocked)?", r"setv?buf", r"setlinebuf", r"write\((?:STDOUT|STDERR)_FILENO\)",
            # ending the process, and what the compiler's own code calls
            r"abort", r"_?_?exit", r"_Exit", r"quick_exit", r"at_quick_exit", r"atexit", r"__cxa_atexit",
            r"__cxa_finalize", r"__stack_chk_fail(?:_local)?", r"__assert(?:_fail|_perror_fail)?", r"__chk_fail",
            r"__fdelt_chk",
        ],
        "places": ["platform/", "base/"],
        "instead": "call it through the platform (`platform/files.hpp`, `platform/untrusted_file.hpp`, "
                   "`platform/process.hpp`, or the facility's own header), which is the one caller of the system; a "
                   "call it lacks is given to it",
        # What to call instead, by the kind of call: the first that takes
        # the name says it, else "instead" above.
        "instead_of": [
            (any_of(LIBRARY_FILES + [CXX_FILE_STREAM]) + r"|std::filesystem::.+"
             r"|(?:__)?(?:f|fd|fre)?open(?:at)?(?:64)?(?:_2)?|creat(?:64)?"
             r"|(?:fd)?opendir|readdir(?:64)?(?:_r)?|closedir|dirfd|scandir\w*|(?:__)?(?:f|l)?stat(?:at)?(?:64)?"
             r"|__f?xstat\w*|statx|f?statv?fs(?:64)?|(?:e|f)?access(?:at)?|(?:sym)?link(?:at)?|unlink(?:at)?"
             r"|readlink(?:at)?|mkdir(?:at)?|rmdir|(?:f|l)?chmod(?:at)?|(?:f|l)?chown(?:at)?|f?truncate(?:64)?"
             r"|remove|realpath|canonicalize_file_name|mkstemps?(?:64)?|mkdtemp|tmpfile(?:64)?|fclose"
             r"|fread(?:_unlocked)?|f?getc|fgets|getline|getdelim|fseeko?(?:64)?|ftello?(?:64)?|rewind|fileno"
             r"|flock|lseek(?:64)?|p?readv?(?:64)?|p?writev?(?:64)?|write\(.*\)|close|dup[23]?|f?sync|fdatasync"
             r"|getcwd|chdir|syscall\(SYS_(?:open|openat2?|creat|read|pread64|write|pwrite64|close|stat|fstat"
             r"|lstat|newfstatat|statx|unlink|unlinkat|mkdir|mkdirat|getdents64|getcwd|chmod|fchmod|fchmodat"
             r"|symlink|symlinkat|link|linkat|readlink|readlinkat|truncate|ftruncate)\)",
             "reach files and folders through the file layer (`platform::real_files()`: `read`, `list`, `status`, "
             "`create`, `create_directories`, `remove`, `rename`), a file from outside through "
             "`platform::UntrustedFile`"),
            (any_of(LIBRARY_PROCESSES) + r"|popen|pclose|system|v?fork|_Fork|exec(?:l|le|lp|v|ve|vp|vpe)|fexecve"
             r"|posix_spawnp?|wait(?:pid|id|3|4)?"
             r"|kill(?:pg)?|syscall\(SYS_(?:clone3?|fork|vfork|execve(?:at)?|wait4|waitid|kill|pidfd_\w+)\)",
             "start, watch and end a process through `platform/process.hpp`"),
            (r"clock_(?:getres|settime|nanosleep|getcpuclockid)|timer_\w+|timerfd_\w+|adjtimex|clock_adjtime"
             r"|syscall\(SYS_(?:clock_\w+|gettimeofday|time|timer_\w+|timerfd_\w+|nanosleep)\)",
             "read the clocks through `base::Clock` (`now` for a span, `wall_unix_ms` for the wall clock) and wait "
             "on the runtime's timers"),
        ],
        # None may be added: a call the platform lacks is given to it.
        "exceptions": {
            "app/src/helper/game_helper/setup/install_files.cpp": {
                "calls": ["open", "openat", "read", "close", "fstat", "fstatat", "stat", "fchmod", "mkdir",
                          "mkdirat", "unlinkat", "fdopendir", "dirfd", "readdir", "closedir", "getuid"],
                "why": "the elevated set-up walks the install folder by descriptors, each folder opened without "
                       "following a link and checked or closed to others' writes before the next name is looked up "
                       "in it, and removes the user folder through them: the platform holds no chain of folders"},
            "app/src/helper/game_helper/setup/action.cpp": {
                "calls": ["open", "fcntl", "fstat", "close", "getuid"],
                "why": "one set-up at a time per owner, by a lock on a file beside the folders that a copy its "
                       "caller gave up on still holds: the platform has no lock by a file's name"},
            "app/src/updater/staged_file/staged_file.cpp": {
                "calls": ["open", "read", r"write\(\?\)", "close", "fchmod", "mkdir", "unlink", "rmdir"],
                "why": "a staged copy is made new, set read-only and held by a read-only descriptor from its check "
                       "through its use, so nothing writes it once its digest is taken: the file layer hands out no "
                       "descriptor to hold"},
            "app/src/start/startup/test_commands.cpp": {
                "calls": ["unlink", "umask", "close"],
                "why": "a development build's tests hand the page's commands over a Unix socket of their own, whose "
                       "name it clears before it binds"},
            "tools/devbackend/beast_impl.cpp": {
                "calls": ["open", "read", r"write\(\?\)", "lseek", "fstat", "posix_fadvise", "close", "fopen",
                          "fread", "fseek", "ftell", "ferror", "fclose"],
                "why": "the stand-in backend is no part of the agent: Beast's file body, compiled once here, opens "
                       "the pages it serves"},
            "transport/signaling/ws/asio_ssl_impl.cpp": {
                "calls": ["BIO_new_file", "SSL_CTX_use_certificate_file", "SSL_CTX_use_certificate_chain_file",
                          "SSL_CTX_use_PrivateKey_file", "SSL_CTX_load_verify_locations",
                          "SSL_CTX_set_default_verify_paths"],
                "why": "Asio's TLS layer, compiled once here, carries its context's loaders by a file's name "
                       "beside those from memory: the signalling client's own roots come from memory"},
            "transport/signaling/ws/connect.cpp": {
                "calls": ["SSL_CTX_set_default_verify_paths"],
                "why": "the signalling client trusts the system's own roots where it is asked to, beside those "
                       "handed to it in memory, and OpenSSL reads them from the system's certificate store"},
            "transport/shaper/control.cpp": {
                "calls": ["unlink", "umask", "pipe2"],
                "why": "the test link shaper's control socket clears its own name before it binds, beside the "
                       "socket calls transport makes"},
            "app/src/logs/log_file/log_time.cpp": {
                "calls": ["localtime_r"],
                "why": "the log's stamps are the owner's local time, which the C library converts by the system's "
                       "time zone (localtime_r); neither base nor the platform converts to local time"},
            "app/src/supervision/stall_stack/images.cpp": {
                "calls": ["dl_iterate_phdr"],
                "why": "a stall report names the program's own loaded images, walked in its own memory by the "
                       "loader's list (dl_iterate_phdr): no file or descriptor"},
            "encode/h264_encoder.cpp": {
                "calls": ["sched_getaffinity"],
                "why": "the encoder's threads are sized to the processors the process may run on "
                       "(sched_getaffinity), which the platform does not report"},
            "tools/devbackend/agent_server.cpp": {
                "calls": [CXX_FILE_STREAM],
                "why": "the stand-in backend is no part of the agent: it writes the test CA it hands the agent with "
                       "the C++ library's stream"},
            "tools/devbackend/update_server.cpp": {
                "calls": [CXX_FILE_STREAM],
                "why": "the stand-in backend is no part of the agent: it writes the test CA it hands the updater "
                       "with the C++ library's stream"},
            "tools/devbackend/pairing_store.cpp": {
                "calls": [CXX_FILE_STREAM],
                "why": "the stand-in backend is no part of the agent: it reads its own pairings file with the C++ "
                       "library's stream"},
            "tools/devbackend/report_desk.cpp": {
                "calls": [CXX_FILE_STREAM, "std::filesystem::create_directories", "std::filesystem::remove"],
                "why": "the stand-in backend is no part of the agent: it takes a test's control file and keeps the "
                       "reports it receives in a folder of its own, with the C++ library's streams and folders"},
            "tools/devbackend/viewer_server.cpp": {
                "calls": [CXX_FILE_STREAM],
                "why": "the stand-in backend is no part of the agent: it reads the pages it serves with the C++ "
                       "library's stream"},
            "tools/devbackend/program/main.cpp": {
                "calls": [CXX_FILE_STREAM, "signal"],
                "why": "the stand-in backend is no part of the agent: its program reads the answers, profiles and "
                       "scripts a test names with the C++ library's stream, and stops on the signals a test sends "
                       "it"},
            "tools/sim-msiexec/main.cpp": {
                "calls": [CXX_FILE_STREAM, "open", r"write\(\?\)", "close", "std::filesystem::create_directory",
                          "std::filesystem::status"],
                "why": "the stand-in for the system's installer is no part of the agent: it writes the verbose log "
                       "its caller names, in the encodings and cuts a test's script asks for, reads the package's "
                       "head and leaves its exit code beside it, as the system's own program would"},
            "tools/sim-msiexec/script.cpp": {
                "calls": [CXX_FILE_STREAM],
                "why": "the stand-in for the system's installer is no part of the agent: it counts its runs in a "
                       "file of the test's folder with the C++ library's streams"},
            "app/ui/tools/asset_table.cpp": {
                "calls": [CXX_FILE_STREAM, r"std::filesystem::(?:__cxx11::)?recursive_directory_iterator::.+",
                          "std::filesystem::status", "std::filesystem::relative", "std::filesystem::file_size"],
                "why": "the build's own tool, no part of the agent, that packs the built page into the program's "
                       "asset table at build time: it walks the page's folder and writes the table with the C++ "
                       "library's streams and folders"},
        },
    },
]

COMMENT_OR_TEXT = re.compile(r'^[ \t]*#[ \t]*include[^\n]*|//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"'
                             r"|'(?:\\.|[^'\\\n])*'", re.S | re.M)


def without_comments(text, texts=False):
    """The text with its comments and (unless `texts`) the insides of its
    quoted texts blanked, lines kept; an include's path is kept."""
    def blank(m):
        t = m.group(0)
        if t.lstrip().startswith("#"):
            return t
        if t[0] == "/":
            return re.sub(r"[^\n]", " ", t)
        if texts:
            return t
        return t[0] + " " * (len(t) - 2) + t[-1]
    return COMMENT_OR_TEXT.sub(blank, text)


def in_place(path, places):
    return any(path == p or (p.endswith("/") and path.startswith(p)) for p in places)


def duty_holdings(root, duties=None):
    """(duty, exception) for each named exception whose text holds a copy."""
    return text_copies(root, DUTIES if duties is None else duties)[1]


def text_copies(root, duties):
    faults, holding = [], set()
    for path, text in sources(root):
        if TEST_CODE.search(path):
            continue
        code = {False: without_comments(text), True: without_comments(text, texts=True)}
        for d in duties:
            if "pattern" not in d or in_place(path, d["places"]):
                continue
            read = code[d.get("texts", False)]
            if d.get("words") and not any(w in read for w in d["words"]):
                continue
            for m in re.finditer(d["pattern"], read, re.M):
                if in_place(path, d["exceptions"]):
                    holding.add((d["duty"], path))
                    continue
                # The line of the copy's first word, not of the space before it.
                at = m.start() + len(m.group(0)) - len(m.group(0).lstrip())
                line = read.count("\n", 0, at) + 1
                faults.append(f"{path}:{line}: {d['duty']} belongs in {', '.join(d['places'])}: {d['instead']}")
    return faults, holding


def duty_faults(root, duties=None):
    """Each copy of a duty outside its places and its named exceptions; and
    each named exception that no longer holds one (for a duty that is also
    read by its symbols, the symbol check judges that, by both)."""
    duties = DUTIES if duties is None else duties
    faults, holding = text_copies(root, duties)
    for d in duties:
        if d.get("symbols"):
            continue
        for path in d["exceptions"]:
            if (d["duty"], path) not in holding:
                faults.append(f"duties: {path} is named an exception for {d['duty']} but holds no copy")
    return faults


# Test code's scratch. A name a test makes up in a shared folder (the
# temporary folder, /dev/shm: its pid, a fixed word) is one any other user
# can read, from /proc or the folder's listing, and take first, with a link
# inside to what the test then writes or a program at a name the test runs.
# So test code makes a scratch folder only through the one helper that draws
# its name at random and refuses one that exists (mkdtemp, 0700), and names
# what it makes inside that folder: `TempDir` (base/testing/temp_dir.hpp) in
# C++, tempfile's mkdtemp, mkstemp, TemporaryDirectory or NamedTemporaryFile
# in Python. Whatever else names the shared folder is refused: the path of
# the temporary folder read, a name drawn by hand, or a path under /tmp,
# /var/tmp or /dev/shm spelt out in a call that makes, writes or runs there.
# The launcher, which makes each test's own folder, is the one that reads
# TMPDIR.
SHARED = r"""(?<=["'\s=>:])/(?:tmp|var/tmp|dev/shm)(?=[/"'\s])"""
SCRATCH = {
    "places": ["base/testing/temp_dir.hpp", "tests/run-one-test.py"],
    "instead": {
        "cpp": "make the scratch folder with `base::testing::TempDir` (`platform::TempDir`) and name what goes "
               "in it",
        "py": "make the scratch folder with `tempfile.mkdtemp` (or `TemporaryDirectory`) and name what goes in it",
    },
    # (language, what the form does, its pattern)
    "forms": [
        ("cpp", "the temporary folder's path read", r"\btemp_directory_path\s*\("),
        ("cpp", "the temporary folder's path read", r"""\bgetenv\s*\(\s*"TMP(?:DIR)?"\s*\)"""),
        ("cpp", "a name drawn by hand", r"(?<![\w.>])(?:::)?(?:mkdtemp|mkstemps?|mkostemps?|tmpnam|tempnam)\s*\("),
        ("cpp", "a path in a shared folder spelt out",
         r"\b(?:create_director(?:y|ies)|create_(?:directory_)?symlink|create_hard_link|copy_file|copy|rename|mkdir"
         r"|mkfifo|symlink|link|creat|open|fopen|ofstream|fstream|write_text|system|popen|run|run_command|exec[lv]p?e?|posix_spawnp?|spawn\w*)"
         r"\s*\([^;]*?" + SHARED),
        ("py", "the temporary folder's path read", r"\bgettempdirb?\s*\(|\btempfile\.tempdir\b"),
        ("py", "the temporary folder's path read",
         r"""\benviron(?:\.get)?\s*[\[(]\s*["']TMP(?:DIR)?["']|\bgetenv\s*\(\s*["']TMP(?:DIR)?["']"""),
        ("py", "a name drawn by hand", r"\bmktemp\s*\("),
        ("py", "a path in a shared folder spelt out",
         r"\b(?:os\.(?:mkdir|makedirs|symlink|link|mkfifo|open|rename|replace)|shutil\.(?:copy\w*|move)"
         r"|subprocess\.\w+|Popen)\s*\([^)]*?" + SHARED
         + r"""|\bopen\s*\(\s*f?["']/(?:tmp|var/tmp|dev/shm)/[^"']*["']\s*,\s*["'][^"']*[wax+]"""),
    ],
}


def test_sources(root):
    """Each test file of C++ or Python: its path, language and text (C++
    without its comments, texts kept; Python without its comment lines)."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("build", ".git", "node_modules", "__pycache__"))
        for name in sorted(filenames):
            path = os.path.relpath(os.path.join(dirpath, name), root)
            language = "cpp" if name.endswith(SOURCES) else "py" if name.endswith(".py") else None
            if language is None or not TEST_CODE.search(path):
                continue
            with open(os.path.join(dirpath, name), errors="replace") as f:
                text = f.read()
            if language == "cpp":
                text = without_comments(text, texts=True)
            else:
                text = re.sub(r"(?m)^[ \t]*#[^\n]*", "", text)
            yield path, language, text


def scratch_faults(root, scratch=None):
    """Each place where test code names the shared folder itself, outside
    the helpers that make a scratch folder there."""
    scratch = SCRATCH if scratch is None else scratch
    faults = []
    for path, language, text in test_sources(root):
        if in_place(path, scratch["places"]):
            continue
        for lang, what, pattern in scratch["forms"]:
            if lang != language:
                continue
            for m in re.finditer(pattern, text):
                line = text.count("\n", 0, m.start()) + 1
                faults.append(f"{path}:{line}: a scratch name in a shared folder ({what}): {scratch['instead'][language]}")
    return sorted(set(faults), key=lambda f: (f.split(":")[0], int(f.split(":")[1])))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    table = order_faults() + never_faults() + unused_entries(root)
    duties = duty_faults(root)
    scratch = scratch_faults(root)
    for f in faults + table + duties + scratch:
        print(f)
    if faults:
        print(f"layering: {len(faults)} include(s) break the table in scripts/check-layers.py")
    if table:
        print(f"layering: {len(table)} row entr(ies) of the table are out of order, never allowed or unused")
    if duties:
        print(f"duties: {len(duties)} copy(ies) stand outside their one place")
    if scratch:
        print(f"scratch: {len(scratch)} place(s) of test code make up a scratch name in a shared folder")
    return 1 if faults or table or duties or scratch else 0


if __name__ == "__main__":
    sys.exit(main())
