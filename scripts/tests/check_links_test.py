"""The symbol check on scratch libraries of its own, compiled here: each
duty's call planted once in another spelling (a namespace alias, a type
alias, a macro, a pointer to the call, the C library's name declared by
hand) is refused with its module and line; the call in its place, in a
named exception or in test code passes; a named exception that holds no
copy is refused; and the wall clock is told from the monotonic one in a
call of clock_gettime."""

import importlib.util
import os
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_links", os.path.join(HERE, "..", "check-links.py"))
check_links = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_links)
DUTIES = check_links.check_layers.DUTIES

CXX = os.environ.get("CXX", "g++")

# What each duty is called through, each use marked "// <-": (duty,
# module, file, code, whether the text rows miss it). The first five are
# spellings the text rows let pass.
PLANTS = [
    ("rename", "app/src/owner/a", "a.cpp",
     "#include <filesystem>\nnamespace stdfs = std::filesystem;\n"
     "void move(const stdfs::path& a, const stdfs::path& b) { stdfs::rename(a, b); }  // <-\n", True),
    ("the wall clock's reading", "app/src/owner/b", "b.cpp",
     "#include <chrono>\nusing Wall = std::chrono::system_clock;\n"
     "long now() { return Wall::now().time_since_epoch().count(); }  // <-\n", True),
    ("the wall clock's reading", "core/state/c", "c.cpp",
     "#include <filesystem>\n"
     "long now() { return std::filesystem::file_time_type::clock::now().time_since_epoch().count(); }  // <-\n", True),
    ("the wall clock's reading", "app/src/window/d", "d.cpp",
     'extern "C" long g_get_real_time();\nlong now() { return g_get_real_time(); }  // <-\n', True),
    ("the environment", "app/src/helper/f", "f.cpp",
     "extern char** environ;\nchar* first() { return environ[0]; }  // <-\n", True),
    # A macro, a pointer to the call, a namespace alias and the C
    # library's name declared by hand.
    ("the environment", "core/session/g", "g.cpp",
     "#include <cstdlib>\n#define SETTING(n) std::get##env(n)\n"
     "const char* calibrate() { return SETTING(\"X\"); }  // <-\n", True),
    ("the wall clock's reading", "app/src/logs/e", "e.cpp",
     "#include <time.h>\n#define WALL CLOCK_REALTIME\n"
     "long now() {\n    timespec t{};\n    clock_gettime(WALL, &t);  // <-\n    return t.tv_sec;\n}\n", True),
    ("libcurl", "app/src/updater/h", "h.cpp",
     'extern "C" void* curl_easy_init();\nvoid* start() { return curl_easy_init(); }  // <-\n', False),
    ("the whole-record writer", "core/state/i", "i.cpp",
     "namespace halvern::platform { int write_flushed(const char*); }\nnamespace files = halvern::platform;\n"
     "int keep() { return files::write_flushed(\"x.new\"); }  // <-\n", True),
    ("a call of the system", "app/src/window/j", "j.cpp",
     "#include <fcntl.h>\nint look() {\n    auto opener = &::open;\n    return opener(\"/\", O_RDONLY);  // <-\n}\n",
     True),
    ("a call of the system", "app/src/supervision/k", "k.cpp",
     "#include <spawn.h>\n"
     "int start(pid_t* p, char** a, char** e) { return posix_spawnp(p, a[0], nullptr, nullptr, a, e); }  // <-\n",
     True),
    ("a socket", "app/src/start/l", "l.cpp",
     "#include <sys/socket.h>\nint open_one() { return socket(AF_UNIX, SOCK_STREAM, 0); }  // <-\n", True),
]

# What must pass: the call in its place, a named exception, test code, a
# module that is a place, and the monotonic clock.
PASSES = [
    ("platform/linux", "env.cpp", "#include <cstdlib>\nconst char* get(const char* n) { return std::getenv(n); }\n"),
    ("base", "thread.cpp", "#include <cstdlib>\nconst char* stack() { return std::getenv(\"HALVERN_MIN_STACK\"); }\n"),
    ("app/src/owner/tests", "a_test.cpp", "#include <cstdio>\nint move() { return std::rename(\"a\", \"b\"); }\n"),
    ("transport/udp", "socket.cpp", "#include <sys/socket.h>\nint open_one() { return socket(AF_INET, SOCK_DGRAM, 0); }\n"),
    ("app/src/logs/m", "m.cpp",
     "#include <time.h>\nlong since() { timespec t{}; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec; }\n"),
]


class Scratch:
    """A tree and a build folder with one library a module, as the build
    makes them: `build/MODULE/libNAME.a` with its object under
    `CMakeFiles/NAME.dir/`."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="halvern-links-")
        self.root = os.path.join(self.dir.name, "tree")
        self.build = os.path.join(self.dir.name, "build")

    def library(self, module, name, code, debug=True):
        source = os.path.join(self.root, module, name)
        os.makedirs(os.path.dirname(source), exist_ok=True)
        with open(source, "w") as f:
            f.write(code)
        target = "halvern_" + module.replace("/", "_")
        objects = os.path.join(self.build, module, "CMakeFiles", target + ".dir")
        os.makedirs(objects, exist_ok=True)
        obj = os.path.join(objects, name + ".o")
        subprocess.run([CXX, "-std=c++23", "-O2", "-c", source, "-o", obj] + (["-g1"] if debug else []), check=True)
        subprocess.run(["ar", "rcs", os.path.join(self.build, module, f"lib{target}.a"), obj], check=True)


class CheckLinks(unittest.TestCase):
    def scratch(self, plants, passes=()):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        jobs = [(m, f, c) for _, m, f, c, _ in plants] + list(passes)
        with ThreadPoolExecutor(max_workers=4) as pool:
            list(pool.map(lambda j: s.library(*j), jobs))
        return s

    def test_each_duty_in_a_spelling_the_text_misses_is_refused_by_its_symbol(self):
        s = self.scratch(PLANTS, PASSES)
        duties = [dict(d, exceptions={"base/thread.cpp": "below the reader"} if d["duty"] == "the environment" else {})
                  for d in DUTIES]
        faults = check_links.link_faults(s.build, s.root, duties)
        said = {d["duty"]: f"{', '.join(d['places'])}: {d['instead']}" for d in duties}
        for duty, module, name, code, _ in PLANTS:
            line = next(n for n, text in enumerate(code.splitlines(), 1) if text.endswith("// <-"))
            mine = [f for f in faults
                    if f.startswith(f"{module} links ") and f"({module}/{name}:{line}): {duty} belongs in {said[duty]}" in f]
            self.assertEqual(len(mine), 1, f"{duty} in {module}: {faults}")
        self.assertEqual(len(faults), len(PLANTS), faults)
        # Those the text rows miss pass the layering check.
        missed = {f"{m}/{n}" for _, m, n, _, miss in PLANTS if miss}
        texts = check_links.check_layers.text_copies(s.root, [dict(d, exceptions={}) for d in DUTIES])[0]
        self.assertEqual([f for f in texts if f.split(":")[0] in missed], [])

    def test_a_use_without_a_line_is_put_to_its_objects_source(self):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        s.library("app/src/owner/a", "a.cpp", "#include <cstdlib>\nconst char* home() { return getenv(\"HOME\"); }\n",
                  debug=False)
        s.library("platform/linux", "env.cpp", "#include <cstdlib>\nconst char* get() { return getenv(\"HOME\"); }\n",
                  debug=False)
        faults = check_links.link_faults(s.build, s.root, [dict(d, exceptions={}) for d in DUTIES
                                                           if d["duty"] == "the environment"])
        self.assertEqual(len(faults), 1, faults)
        self.assertTrue(faults[0].startswith("app/src/owner/a links getenv (one of app/src/owner/a/a.cpp): "), faults)

    def test_a_named_exception_that_holds_no_copy_is_refused(self):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        s.library("base", "thread.cpp", "int stack() { return 0; }\n")
        duties = [{"duty": "the environment", "symbols": [r"getenv"], "places": ["platform/linux/env.cpp"],
                   "instead": "…", "exceptions": {"base/thread.cpp": "below the reader"}}]
        self.assertEqual(check_links.link_faults(s.build, s.root, duties),
                         ["duties: base/thread.cpp is named an exception for the environment but holds no copy, in "
                          "its text or in what it links"])

    def test_the_system_rows_take_no_new_exception(self):
        # A call the platform lacks is given to it: these may only leave.
        allowed = {
            "a call of the system": {
                "app/src/helper/game_helper/setup/install_files.cpp", "app/src/helper/game_helper/setup/action.cpp",
                "app/src/updater/staged_file/staged_file.cpp", "app/src/start/startup/test_commands.cpp",
                "tools/devbackend/beast_impl.cpp", "transport/shaper/control.cpp"},
            "a socket": {"app/src/start/startup/test_commands.cpp", "tools/devbackend/loopback_server.cpp"},
        }
        for d in DUTIES:
            if d["duty"] in allowed:
                self.assertLessEqual(set(d["exceptions"]), allowed[d["duty"]], d["duty"])
        self.assertEqual({d["duty"] for d in DUTIES} & set(allowed), set(allowed))

    def test_the_build_passes(self):
        build = os.environ.get("HALVERN_BUILD_DIR")
        if not build:
            self.skipTest("HALVERN_BUILD_DIR names no build")
        self.assertEqual(check_links.link_faults(build, os.path.join(HERE, "..", "..")), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
