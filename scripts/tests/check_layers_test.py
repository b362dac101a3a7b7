"""The layering check on small trees of its own: a planted include that the
table forbids is refused with its file and line, one it allows passes, an
app room reaches only the rooms after it and the core only through start,
and a test reaches what its module's test libraries link; a row naming a
room before its own or an entry its room never includes is refused; and a
planted copy of each duty outside its one place is refused; and a test that makes
a scratch name of its own in a shared folder is refused."""

import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "..", "check-layers.py"))
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


class Tree:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="halvern-layers-")
        self.root = self.dir.name

    def write(self, path, text=""):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def scratch_plants():
    """The scratch rule's plants, each (path, the form it is refused for or
    None where it passes, text)."""
    with open(os.path.join(HERE, "data", "scratch_plants.txt")) as f:
        parts = f.read().split("\n== ")[1:]
    plants = []
    for part in parts:
        head, _, text = part.partition("\n")
        verdict, _, path = head.partition(" | ")
        # What follows a text up to the next plant is the words about it.
        text = text.split("\n\n")[0] + "\n"
        plants.append((path, verdict.removeprefix("refused: ") if verdict != "passes" else None, text))
    return plants


class CheckLayers(unittest.TestCase):
    def tree(self):
        t = Tree()
        self.addCleanup(t.dir.cleanup)
        t.write("base/error.hpp")
        t.write("core/session/session/start.hpp", '#include "base/error.hpp"\n')
        t.write("core/state/config/settings.hpp", '#include "base/error.hpp"\n')
        return t

    def test_an_allowed_include_passes(self):
        t = self.tree()
        t.write("core/state/config/a.cpp", '#include "core/state/config/settings.hpp"\n#include <vector>\n')
        self.assertEqual(check_layers.check(t.root), [])

    def test_a_forbidden_include_is_refused_with_its_place(self):
        t = self.tree()
        t.write("core/state/config/a.cpp", '// a settings file\n#include "core/session/session/start.hpp"\n')
        t.write("base/b.cpp", '#include "core/state/config/settings.hpp"\n')
        self.assertEqual(
            check_layers.check(t.root),
            ["base/b.cpp:1: base may not include core/state/config/settings.hpp: the wrong direction: core/state "
             "stands on base",
             "core/state/config/a.cpp:2: core/state may not include core/session/session/start.hpp: the wrong "
             "direction: core/session stands on core/state"])

    def test_the_session_never_reaches_input_or_the_admission(self):
        t = self.tree()
        t.write("input/lib/backend.hpp")
        t.write("core/admission/admission/verdict.hpp")
        t.write("core/session/session/a.cpp", '#include "input/lib/backend.hpp"\n#include "core/admission/admission/verdict.hpp"\n')
        self.assertEqual(len(check_layers.check(t.root)), 2)

    def test_an_app_room_includes_only_the_rooms_after_it(self):
        t = self.tree()
        t.write("app/src/start/startup/sequence.hpp")
        t.write("app/src/ground/toast/toast.hpp")
        t.write("app/src/updater/fetch/download.cpp",
                '#include "app/src/ground/toast/toast.hpp"\n#include "app/src/start/startup/sequence.hpp"\n')
        t.write("app/src/window/home/status.cpp", '#include "core/session/session/start.hpp"\n')
        t.write("app/src/start/wiring/assembly.cpp", '#include "core/session/session/start.hpp"\n')
        self.assertEqual(
            check_layers.check(t.root),
            ["app/src/updater/fetch/download.cpp:2: app/src/updater may not include app/src/start/startup/sequence.hpp: "
             "the wrong direction: app/src/start stands on app/src/updater",
             "app/src/window/home/status.cpp:1: app/src/window may not include core/session/session/start.hpp: not in "
             "the row of app/src/window yet: name it there if app/src/window is to use it"])

    def test_each_app_room_reaches_only_what_it_uses(self):
        # One include a row refuses now that it names only what its room
        # includes: a room below start, the core outside the face, a room
        # beside the one used, an app room from logs, the app from the wiring.
        refused = [
            ("app/src/start/startup/a.cpp", "core/session/session/start.hpp"),
            ("app/src/start/setup/a.cpp", "hw/gpu/adapters.hpp"),
            ("app/src/start/wiring/a.cpp", "app/src/window/home/status.hpp"),
            ("app/src/start/wiring/b.cpp", "app/src/start/startup/sequence.hpp"),
            ("app/src/window/a.cpp", "capture/wgc/monitor_capturer.hpp"),
            ("app/src/window/b.cpp", "transport/webrtc/peer.hpp"),
            ("app/src/owner/a.cpp", "media/rtp/packet.hpp"),
            ("app/src/supervision/a.cpp", "clipboard/sync/sync.hpp"),
            ("app/src/diagnostics/a.cpp", "encode/scale.hpp"),
            ("app/src/helper/a.cpp", "protocol/checks.hpp"),
            ("app/src/updater/a.cpp", "transport/signaling/messages/server_records.hpp"),
            ("app/src/logs/a.cpp", "app/src/ground/toast/toast.hpp"),
            ("app/src/logs/b.cpp", "i18n/unicode_text.hpp"),
            ("app/src/ground/a.cpp", "transport/webrtc/peer.hpp"),
            # The rooms after it that a row named without including them,
            # and the core's headers every room was allowed.
            ("app/src/owner/c.cpp", "app/src/supervision/supervise/supervisor.hpp"),
            ("app/src/owner/d.cpp", "app/src/diagnostics/gather.hpp"),
            ("app/src/owner/e.cpp", "app/src/updater/fetch/download.hpp"),
            ("app/src/owner/f.cpp", "app/src/logs/log_route/route.hpp"),
            ("app/src/window/c.cpp", "app/src/updater/fetch/download.hpp"),
            ("app/src/supervision/c.cpp", "app/src/helper/game_helper/launch.hpp"),
            ("app/src/helper/c.cpp", "app/src/logs/log_route/route.hpp"),
            ("app/src/helper/d.cpp", "core/orchestrator/goodbye/goodbye.hpp"),
            ("app/src/ground/c.cpp", "core/session/input_session/injector.hpp"),
            ("app/src/logs/c.cpp", "core/orchestrator/agent/agent.hpp"),
            ("app/src/updater/c.cpp", "core/admission/trusted/view.hpp"),
        ]
        t = self.tree()
        for path, target in refused:
            t.write(target)
            t.write(path, f'#include "{target}"\n')
        faults = check_layers.check(t.root)
        for path, target in refused:
            room = check_layers.room_of(path)
            said = [f for f in faults if f.startswith(f"{path}:1: {room} may not include {target}: ")]
            self.assertEqual(len(said), 1, f"{path} -> {target}")
        self.assertEqual(len(faults), len(refused))

    def test_a_test_reaches_what_its_test_libraries_link(self):
        t = self.tree()
        t.write("input/lib/backend.hpp")
        t.write("input/lib/CMakeLists.txt", "halvern_module(halvern_input LIBS halvern_base)\n")
        t.write("core/session/session/CMakeLists.txt",
                'halvern_module(halvern_core_session SOURCE_EXCLUDE "^(x|y)/" LIBS halvern_base TEST_LIBS halvern_input)\n')
        t.write("core/session/session/tests/a_test.cpp", '#include "input/lib/backend.hpp"\n')
        t.write("core/session/game/tests/b_test.cpp", '#include "input/lib/backend.hpp"\n')
        self.assertEqual(check_layers.check(t.root),
                         ["core/session/game/tests/b_test.cpp:1: core/session may not include input/lib/backend.hpp: "
                          "the wrong direction: input stands on core/session"])

    def test_a_refusal_tells_a_wrong_direction_from_a_header_not_in_its_row(self):
        # A room that stands on the includer, itself or through the rows it
        # names, is the wrong direction; any other header is one the row
        # does not name yet.
        cases = [
            ("platform/a.cpp", "core/state/config/settings.hpp", "the wrong direction: core/state stands on platform"),
            ("media/rtp/a.cpp", "transport/webrtc/peer.hpp", "the wrong direction: transport stands on media/rtp"),
            ("app/src/ground/a.cpp", "app/src/owner/tray/tray.hpp",
             "the wrong direction: app/src/owner stands on app/src/ground"),
            # What the layout never allows, in its own words, unless it is
            # the wrong direction too.
            ("core/session/session/a.cpp", "core/admission/admission/verdict.hpp",
             "never: " + check_layers.NEVER[2]["why"]),
            ("core/session/session/b.cpp", "app/src/ground/toast/toast.hpp", "never: " + check_layers.NEVER[2]["why"]),
            ("platform/linux/a.cpp", "protocol/checks.hpp", "never: " + check_layers.NEVER[1]["why"]),
            ("protocol/a.cpp", "platform/files.hpp", "never: " + check_layers.NEVER[1]["why"]),
            ("media/sctp/a.cpp", "protocol/checks.hpp", "never: " + check_layers.NEVER[1]["why"]),
            ("app/src/logs/a.cpp", "core/orchestrator/agent/agent.hpp",
             "not in the row of app/src/logs yet: name it there if app/src/logs is to use it"),
        ]
        t = self.tree()
        for path, target, _ in cases:
            t.write(target)
            t.write(path, f'#include "{target}"\n')
        faults = check_layers.check(t.root)
        for path, target, why in cases:
            room = check_layers.room_of(path)
            self.assertIn(f"{path}:1: {room} may not include {target}: {why}", faults)
        self.assertEqual(len(faults), len(cases))

    def test_a_row_that_names_what_the_layout_never_allows_is_refused(self):
        # A row that names what its room may never include is refused
        # (the files' refusals are among the wording's cases above); a row
        # may still name what lies within its own room.
        rules = check_layers.parse_table("""
base:               platform
media/sctp:         base media/common transport/udp
core/session:       base core/admission/admission
core/orchestrator:  base core/session/session/start.hpp core/state
""")
        self.assertEqual(check_layers.never_faults(rules), [
            f"table: base names platform, which it may never include: {check_layers.NEVER[0]['why']}",
            f"table: core/orchestrator names core/session/session/start.hpp, which it may never include: "
            f"{check_layers.NEVER[3]['why']}",
            f"table: core/session names core/admission/admission, which it may never include: "
            f"{check_layers.NEVER[2]['why']}",
            f"table: media/sctp names transport/udp, which it may never include: {check_layers.NEVER[1]['why']}",
        ])

    def test_a_row_names_only_rooms_after_its_own(self):
        rules = check_layers.parse_table("""
app/src/window:     base app/src/owner app/src/ground
app/src/owner:      base app/src/window app/src/start/startup
app/src/start/wiring: app/src/start app/src/logs
""")
        self.assertEqual(check_layers.order_faults(rules),
                         ["table: app/src/owner names app/src/start/startup, a room before its own",
                          "table: app/src/owner names app/src/window, a room before its own"])

    def test_a_row_entry_no_file_of_its_room_includes_is_refused(self):
        t = self.tree()
        t.write("core/state/config/a.cpp", '#include "base/error.hpp"\n')
        t.write("core/state/config/tests/b_test.cpp", '#include "core/session/session/start.hpp"\n')
        rules = check_layers.parse_table("""
base:
core/state:         base platform core/session/session
core/session:       base core/state
""")
        self.assertEqual(check_layers.unused_entries(t.root, rules),
                         ["table: core/session names core/state, which no file of it includes",
                          "table: core/state names platform, which no file of it includes"])

    def test_a_copy_of_each_duty_outside_its_place_is_refused(self):
        copies = [
            ("libcurl", "app/src/updater/fetch/a.cpp", "#include <curl/curl.h>\n"),
            ("libcurl", "app/src/diagnostics/b.cpp", "void f(CURL* c) { curl_easy_perform(c); }\n"),
            ("the environment", "core/session/encode_loop/a.cpp", 'auto v = std::getenv("HALVERN_CALIBRATE");\n'),
            ("the environment", "app/src/start/b.cpp", 'auto v = secure_getenv("HOME");\n'),
            ("rename", "app/src/owner/a.cpp", "if (::rename(temp.c_str(), file.c_str()) != 0) {}\n"),
            ("rename", "app/src/helper/b.cpp", "::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str());\n"),
            ("rename", "tools/devbackend/c.cpp", "std::filesystem::rename(file, aside, ignored);\n"),
            ("rename", "game-helper/d.cpp", "std::rename(a, b);\n"),
            ("rename", "platform/shell/linux/e.cpp", "::g_rename(temp.c_str(), file.c_str());\n"),
            ("the whole-record writer", "app/src/owner/g.cpp",
             "if (auto r = platform::rename_durably(files, tmp, path); !r) {}\n"),
            # A temporary opened another way than made new: emptied,
            # appended to, or left to the default.
            ("the temporary made new", "core/state/records/b.cpp",
             "if (auto w = platform::write_flushed(files_, tmp_, bytes); !w) {\n"),
            ("the temporary made new", "app/src/ground/b.cpp",
             "if (auto wrote = platform::write_flushed(files, tmp, text, platform::CreateMode::Truncate); !wrote) {\n"),
            ("the temporary made new", "core/state/records/c.cpp",
             "auto file = state.files.create(tmp, platform::CreateMode::Truncate);\n"),
            ("the temporary made new", "app/src/logs/d.cpp",
             "auto file = files->create(log_tmp, CreateMode::Append);\n"),
            ("the temporary made new", "platform/sim/e.cpp",
             "int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);\n"),
            ("the temporary made new", "game-helper/f.cpp",
             'auto w = platform::write_flushed(files, path.string() + ".tmp",\n    text, CreateMode::Truncate);\n'),
            ("the wall clock's reading", "app/src/diagnostics/package/a.cpp",
             "auto s = std::chrono::system_clock::now().time_since_epoch();\n"),
            ("the wall clock's reading", "app/src/supervision/a.cpp", "clock_gettime(CLOCK_REALTIME, &ts);\n"),
            ("the clamped Unix-ms reading", "app/src/diagnostics/c.cpp",
             "const std::int64_t wall = clock.wall_unix_ms();\nreturn wall < 0 ? 0 : static_cast<std::uint64_t>(wall);\n"),
            ("the clamped Unix-ms reading", "core/orchestrator/secure_desktop/a.cpp",
             "const std::int64_t wall = w.clock.wall_unix_ms();\nstd::lock_guard lock(w.mutex);\n"
             "e.started_at = wall > 0 ? static_cast<std::uint64_t>(wall) : 0;\n"),
            ("the clamped Unix-ms reading", "core/admission/trusted/a.cpp",
             "const std::int64_t now = base::system_clock().wall_unix_ms();\nreturn std::max<std::int64_t>(now, 0);\n"),
            ("the clamped Unix-ms reading", "core/orchestrator/agent/a.cpp",
             "if (clock.wall_unix_ms() < 0) return 0;\n"),
            ("the whole milliseconds between two instants", "input/game_guard/a.hpp",
             "return now > since ? static_cast<std::uint64_t>(base::to_ms(now - since)) : 0;\n"),
            ("the whole milliseconds between two instants", "transport/webrtc/a.hpp",
             "return to > from ? whole_ms(to - from) : 0;\n"),
            ("the whole milliseconds between two instants", "transport/webrtc/b.cpp",
             "return *deadline > now ? whole_ms(*deadline - now) : 0;\n"),
            ("the whole milliseconds between two instants", "core/session/summary/a.cpp",
             "const std::uint64_t gap_ms = static_cast<std::uint64_t>(base::to_ms(gap));\n"),
            ("the whole milliseconds between two instants", "app/src/start/wiring/a.cpp",
             "return static_cast<std::uint64_t>(\n    std::chrono::duration_cast<std::chrono::milliseconds>(now - s).count());\n"),
            # The same duties in other spellings: qualified otherwise, as
            # media/ must (it is outside our namespace), a zero written as a
            # value of its type, the reading a call away, another name of
            # the same call.
            ("the whole milliseconds between two instants", "core/session/summary/b.cpp",
             "return static_cast<std::uint64_t>(halvern::base::to_ms(to - from));\n"),
            ("the whole milliseconds between two instants", "media/streams/a.cpp",
             "return to > from ? ::halvern::base::to_ms(to - from) : 0;\n"),
            ("the whole milliseconds between two instants", "media/dtls/b.cpp",
             "const std::uint64_t ms = to > from\n    ? static_cast<std::uint64_t>(::halvern::base::to_ms(to - from)) : 0;\n"),
            ("the whole milliseconds between two instants", "transport/webrtc/c.cpp",
             "return std::max(std::int64_t{0}, base::to_ms(now - since));\n"),
            ("the whole milliseconds between two instants", "transport/webrtc/d.cpp",
             "after_ms = d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();\n"),
            ("the whole milliseconds between two instants", "core/session/summary/c.cpp",
             "std::int64_t ms = base::to_ms(now - since);\nlog(ms);\nif (ms < 0) ms = 0;\n"),
            ("libcurl", "app/src/updater/fetch/b.cpp", '#include "curl/curl.h"\n'),
            ("the environment", "platform/shell/linux/a.cpp", 'const gchar* home = g_getenv("HOME");\n'),
            ("rename", "app/src/logs/a.cpp", "if (rename(from.c_str(), to.c_str()) != 0) return false;\n"),
            ("rename", "app/src/logs/b.cpp", "    rename(a, b);\n"),
            ("the whole-record writer", "core/state/records/a.cpp",
             'const auto tmp = path.string() + ".tmp";\nif (auto w = platform::write_flushed(files, tmp, bytes, '
             'CreateMode::Fresh); !w) return w;\nreturn files.rename(tmp, path);\n'),
            ("the wall clock's reading", "app/src/logs/c.cpp", "clock_gettime(CLOCK_REALTIME_COARSE, &ts);\n"),
            ("the wall clock's reading", "app/src/updater/b.cpp", "const std::time_t now = std::time(nullptr);\n"),
            ("the wall clock's reading", "core/state/c.cpp", "const auto now = std::chrono::utc_clock::now();\n"),
            ("the clamped Unix-ms reading", "core/orchestrator/agent/b.cpp",
             "return static_cast<std::uint64_t>(std::max<std::int64_t>(c.wall_unix_ms(), 0));\n"),
            ("the clamped Unix-ms reading", "app/src/window/a.cpp",
             "const std::int64_t wall = clock.wall_unix_ms();\nreturn std::max(std::int64_t{0}, wall);\n"),
            ("the clamped Unix-ms reading", "app/src/owner/b.cpp",
             "std::int64_t ms = clock.wall_unix_ms();\nif (ms < 0) ms = 0;\n"),
            ("the clamped Unix-ms reading", "app/src/helper/c.cpp",
             "auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms, 0));\n"),
            ("the clamped Unix-ms reading", "app/src/helper/d.cpp",
             "const std::time_t s = static_cast<std::time_t>((wall_unix_ms < 0 ? 0 : wall_unix_ms) / 1000);\n"),
        ]
        t = self.tree()
        for _, path, text in copies:
            t.write(path, "// a copy planted\n" + text)
        said = {d["duty"]: f"{', '.join(d['places'])}: {d['instead']}" for d in check_layers.DUTIES}
        faults = check_layers.duty_faults(t.root, [dict(d, exceptions={}) for d in check_layers.DUTIES])
        for duty, path, _ in copies:
            self.assertIn(f"{path}:2: {duty} belongs in {said[duty]}", faults)
        self.assertEqual(len(faults), len(copies))

    def test_a_duty_in_its_place_in_a_comment_in_a_test_or_a_named_exception_passes(self):
        t = self.tree()
        t.write("platform/linux/env.cpp", "const char* v = std::getenv(name.c_str());\n")
        t.write("app/src/ground/https_client/transfer.cpp", "curl_easy_perform(c);\n")
        t.write("app/src/owner/a.cpp", "// not ::rename(a, b) but the file layer's\nfiles.rename(a, b);\n")
        t.write("app/src/owner/b.cpp", 'log("::rename(a, b) failed");\n')
        t.write("app/src/owner/tests/a_test.cpp", "::rename(a.c_str(), b.c_str());\n")
        t.write("base/thread.cpp", 'std::getenv("HALVERN_MIN_STACK");\n')
        # What the widened rows must still let be: the file layer's own
        # rename declared, defined and called, base's rules called, a
        # method named time, a temporary's text that no rename follows.
        t.write("platform/sim/a.cpp", "FileResult<void> rename(const fs::path& from, const fs::path& to) override;\n"
                "FileResult<void> SimFiles::rename(const fs::path& a, const fs::path& b) { return inner.rename(a, b); }\n")
        # A temporary made new, exclusively or at a fixed name, and a record
        # (not a temporary) written in place.
        t.write("core/state/c.cpp",
                "if (auto w = platform::write_flushed(files, tmp, bytes, platform::CreateMode::Fresh); !w) {}\n"
                "auto f = files.create(tmp, CreateMode::Exclusive);\nauto g = files->create(path, CreateMode::Truncate);\n"
                "int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);\n"
                "auto attempt = files.create(template_path, CreateMode::Append);\n"
                'HLOG_DEBUG(kTarget, "temporary file not removed", {"tmp", tmp.string()});\n')
        t.write("core/state/b.cpp", "const std::uint64_t ms = base::whole_ms(now - since);\n"
                "const std::uint64_t wall = base::unix_ms_now(clock);\nauto t = frame.time();\n"
                'const bool crashed = name.ends_with(".tmp");\n')
        duties = [dict(d, exceptions={"base/thread.cpp": "below the reader"} if d["duty"] == "the environment" else {})
                  for d in check_layers.DUTIES]
        self.assertEqual(check_layers.duty_faults(t.root, duties), [])

    def test_a_named_exception_that_holds_no_copy_is_refused(self):
        t = self.tree()
        duties = [{"duty": "getenv", "pattern": r"\bgetenv\s*\(", "places": ["platform/linux/env.cpp"],
                   "exceptions": {"base/thread.cpp": "below the reader"}}]
        t.write("base/thread.cpp", "int stack();\n")
        self.assertEqual(check_layers.duty_faults(t.root, duties),
                         ["duties: base/thread.cpp is named an exception for getenv but holds no copy"])

    def test_a_test_that_names_a_scratch_folder_in_a_shared_folder_by_hand_is_refused(self):
        # Each plant a test file of its own (the first line of its text the
        # one named), as data/scratch_plants.txt says.
        plants = scratch_plants()
        refused = [(path, what) for path, what, _ in plants if what]
        t = self.tree()
        for path, _, text in plants:
            t.write(path, text)
        faults = check_layers.scratch_faults(t.root)
        for path, what in refused:
            with self.subTest(path):
                language = "py" if path.endswith(".py") else "cpp"
                self.assertIn(f"{path}:1: a scratch name in a shared folder ({what}): "
                              f"{check_layers.SCRATCH['instead'][language]}", faults)
        self.assertEqual(len(faults), len(refused), faults)

    def test_the_tree_itself_is_in_order(self):
        root = os.path.join(HERE, "..", "..")
        self.assertEqual(check_layers.check(root), [])
        self.assertEqual(check_layers.order_faults(), [])
        self.assertEqual(check_layers.never_faults(), [])
        self.assertEqual(check_layers.unused_entries(root), [])
        self.assertEqual(check_layers.duty_faults(root), [])
        self.assertEqual(check_layers.scratch_faults(root), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
