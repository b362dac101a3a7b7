"""The layering check on small trees of its own: a planted include that the
table forbids is refused with its file and line, one it allows passes, an
app room reaches only the rooms after it and the core only through start,
and a test reaches what its module's test libraries link."""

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
            ["base/b.cpp:1: base may not include core/state/config/settings.hpp",
             "core/state/config/a.cpp:2: core/state may not include core/session/session/start.hpp"])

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
            ["app/src/updater/fetch/download.cpp:2: app/src/updater may not include app/src/start/startup/sequence.hpp",
             "app/src/window/home/status.cpp:1: app/src/window may not include core/session/session/start.hpp"])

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
        ]
        t = self.tree()
        for path, target in refused:
            t.write(target)
            t.write(path, f'#include "{target}"\n')
        faults = check_layers.check(t.root)
        for path, target in refused:
            room = check_layers.room_of(path)
            self.assertIn(f"{path}:1: {room} may not include {target}", faults)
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
                         ["core/session/game/tests/b_test.cpp:1: core/session may not include input/lib/backend.hpp"])

    def test_the_tree_itself_is_in_order(self):
        self.assertEqual(check_layers.check(os.path.join(HERE, "..", "..")), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
