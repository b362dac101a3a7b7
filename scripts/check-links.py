#!/usr/bin/env python3
"""The symbol check: each duty that is a call, judged by the symbols each
module's library links, after the build.

The layering check (scripts/check-layers.py) reads the source, so a copy it
was not taught to spell (a namespace alias, a type alias, a macro, the C
library's own name of the call) passes it. What a library links has one
spelling whatever the source called it: `stdfs::rename`, `fs::rename` and
`std::filesystem::rename` are all the symbol `std::filesystem::rename`, and
a `using Wall = std::chrono::system_clock` still links
`std::chrono::_V2::system_clock::now`. So every duty of the duty table that
names `symbols` is checked here too, by the undefined symbols (`nm`) of each
module's static library (test, bench and fuzz code left out), with the same
places, exceptions and "instead" as the table gives the text.

Where a symbol is used is read from the object itself: each relocation
against it (`readelf -r`) is put to the source lines it was compiled from
(`addr2line -i`, the line table), so places and exceptions are files as in
the text rows. Code of a library's own header (Asio's, Beast's) is put to
the innermost line of ours that brought it in, else to the object's
sources as a whole; a symbol no relocation names likewise. `clock_gettime`
is a wall-clock reading only with a wall clock, which is read from the
instruction that sets its first argument (`objdump -d`) where it can be
told.

Prints each refusal as "MODULE links SYMBOL (FILE:LINE): DUTY belongs in
PLACES: INSTEAD" and each named exception that holds neither a text copy nor
a symbol; exits 1 when there is any, 0 when all is in order.

    scripts/check-links.py [BUILD_DIR [ROOT]]
"""
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "check-layers.py"))
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

# The first argument of clock_gettime, by value, and which of them read the
# wall clock (they may be set, so a reading of them is a wall time).
CLOCK_NAMES = {0: "CLOCK_REALTIME", 1: "CLOCK_MONOTONIC", 2: "CLOCK_PROCESS_CPUTIME_ID", 3: "CLOCK_THREAD_CPUTIME_ID",
               4: "CLOCK_MONOTONIC_RAW", 5: "CLOCK_REALTIME_COARSE", 6: "CLOCK_MONOTONIC_COARSE", 7: "CLOCK_BOOTTIME",
               8: "CLOCK_REALTIME_ALARM", 9: "CLOCK_BOOTTIME_ALARM", 11: "CLOCK_TAI"}

FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSTRUCTION = re.compile(r"^\s+([0-9a-f]+):\s+(.*)$")
LINE = re.compile(r"^(\S+):(\d+)(?: \(discriminator \d+\))?$")
RELOC_SECTION = re.compile(r"^Relocation section '\.rela?(\S*)' at offset")
SETS_FIRST = re.compile(r"\b(?:mov|movl)\s+\$0x([0-9a-f]+),%edi\b")
CLEARS_FIRST = re.compile(r"\bxor\s+%edi,%edi\b")
OTHER_FIRST = re.compile(r",%(?:edi|rdi)\b")
CALL = re.compile(r"\bcall\w*\s")
JUMP = re.compile(r"\bjmp\w*\s")


class Use:
    """One use of a symbol: its module, the file (of the tree) and line it
    was compiled from, or, where that cannot be told, the files it may be
    in."""

    def __init__(self, module, symbol, file=None, line=None, candidates=()):
        self.module, self.symbol, self.file, self.line = module, symbol, file, line
        self.candidates = tuple(candidates)

    def where(self):
        if self.file:
            return f"{self.file}:{self.line}"
        if self.candidates:
            return "one of " + ", ".join(self.candidates)
        return "its own code"

    def files(self):
        return (self.file,) if self.file else self.candidates


def run(args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def is_test_code(path):
    return bool(check_layers.TEST_CODE.search(path))


def libraries(build):
    """(module, archive) for each static library of the program's own: the
    module is the library's folder below the build folder, as in the tree."""
    for dirpath, dirnames, filenames in os.walk(build):
        dirnames[:] = sorted(d for d in dirnames if d not in ("CMakeFiles", "Testing", "_deps"))
        for name in sorted(filenames):
            if not (name.startswith("lib") and name.endswith(".a")) or name.endswith("_tests.a"):
                continue
            module = os.path.relpath(dirpath, build)
            if module == "." or is_test_code(module + "/"):
                continue
            yield module, os.path.join(dirpath, name)


def undefined(archive):
    """Member -> the symbols it leaves undefined (mangled)."""
    out = {}
    for line in run(["nm", "-A", "--undefined-only", archive]).splitlines():
        head, _, rest = line.rpartition(": ")
        parts = rest.split()
        if len(parts) != 2 or parts[0] != "U":
            continue
        member = head.rsplit(":", 1)[-1]
        out.setdefault(member, set()).add(parts[1])
    return out


def demangled(names):
    names = sorted(names)
    if not names:
        return {}
    text = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True, check=True).stdout
    return {n: plain(d) for n, d in zip(names, text.splitlines())}


def plain(name):
    """A demangled name without its arguments, ABI tags or qualifiers: the
    name a row matches."""
    name = name.split("@", 1)[0].replace("[abi:cxx11]", "")
    depth = 0
    for i, c in enumerate(name):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0 and i > 0:
            return name[:i]
    return name


class Tree:
    """Paths as the object files name them (absolute, or relative to where
    they were compiled, perhaps in another checkout) put to the tree's."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.known = {}

    def file(self, path):
        if path not in self.known:
            found = None
            parts = [p for p in path.split("/") if p not in ("", ".")]
            for i in range(len(parts)):
                rest = "/".join(parts[i:])
                if ".." not in parts[i:] and os.path.isfile(os.path.join(self.root, rest)):
                    found = rest
                    break
            self.known[path] = found
        return self.known[path]


def object_sources(module, archive, member, tree):
    """The files of the tree one member of a library was compiled from: a
    unity source's includes, or the one source its name mirrors (an object
    lies where its source lies below the module)."""
    folder, name = os.path.split(archive)
    target = name[3:-2]
    target_dir = os.path.join(folder, "CMakeFiles", target + ".dir")
    stem = member[:-2]
    unity = os.path.join(target_dir, "Unity", stem)
    if os.path.isfile(unity):
        with open(unity, errors="replace") as f:
            found = (tree.file(m.group(1)) for m in re.finditer(r'#include\s+"([^"]+)"', f.read()))
            return tuple(sorted({s for s in found if s}))
    for dirpath, _, filenames in os.walk(target_dir):
        if member in filenames:
            source = tree.file(os.path.normpath(os.path.join(module, os.path.relpath(dirpath, target_dir), stem)))
            return (source,) if source else ()
    return ()


def relocations(obj, symbols):
    """(section, offset, symbol) of each relocation against `symbols`."""
    found, section = [], None
    for text in run(["readelf", "-rW", obj]).splitlines():
        m = RELOC_SECTION.match(text)
        if m:
            section = m.group(1)
            continue
        parts = text.split()
        if section and len(parts) >= 5 and parts[4] in symbols and re.fullmatch(r"[0-9a-f]+", parts[0]):
            found.append((section, int(parts[0], 16), parts[4]))
    return found


def source_lines(obj, places):
    """(section, offset) -> the source lines it was compiled from, the
    innermost first (an inlined call's own line, then its callers')."""
    out = {}
    for section in sorted({s for s, _ in places}):
        offsets = sorted({o for s, o in places if s == section})
        at = None
        # Each place's address, then its lines.
        for line in run(["addr2line", "-i", "-a", "-e", obj, "-j", section] + [hex(o) for o in offsets]).splitlines():
            if re.fullmatch(r"0x[0-9a-f]+", line):
                at = (section, int(line, 16))
                out[at] = []
            elif at:
                out[at].append(line)
    return out


def first_argument(code, offset):
    """The constant the instructions before the call at `offset` put in the
    first argument's register, or None where that cannot be told. `code` is
    the section's disassembly (`objdump -d`)."""
    value = None
    for text in code.splitlines():
        m = FUNCTION.match(text)
        if m:
            value = None
            continue
        m = INSTRUCTION.match(text)
        if not m:
            continue
        address, code = int(m.group(1), 16), m.group(2)
        if address >= offset:
            return None
        if CALL.search(code) or JUMP.search(code):
            if address < offset <= address + 5:
                return value
            if CALL.search(code):
                value = None
        elif SETS_FIRST.search(code):
            value = int(SETS_FIRST.search(code).group(1), 16)
        elif CLEARS_FIRST.search(code):
            value = 0
        elif OTHER_FIRST.search(code):
            value = None
    return None


def uses(module, archive, wanted, tree):
    """Each use in `archive` of a symbol whose plain name `wanted` takes."""
    per_member = undefined(archive)
    names = demangled(set().union(*per_member.values()) if per_member else set())
    hits = {m: {s for s in syms if wanted(names[s]) or names[s] == "clock_gettime"} for m, syms in per_member.items()}
    found = []
    with tempfile.TemporaryDirectory(prefix="halvern-links-") as scratch:
        for member, symbols in sorted(hits.items()):
            if not symbols:
                continue
            obj = os.path.join(scratch, member)
            with open(obj, "wb") as f:
                f.write(subprocess.run(["ar", "p", archive, member], capture_output=True, check=True).stdout)
            placed = relocations(obj, symbols)
            lines = source_lines(obj, [(s, o) for s, o, _ in placed])
            located, disassembled = set(), {}
            for section, offset, symbol in placed:
                located.add(symbol)
                shown = names[symbol]
                if shown == "clock_gettime":
                    if section not in disassembled:
                        disassembled[section] = run(["objdump", "-d", "--no-show-raw-insn", "-j", section, obj])
                    clock = CLOCK_NAMES.get(first_argument(disassembled[section], offset))
                    shown = f"clock_gettime({clock or '?'})"
                if not wanted(shown):
                    continue
                # The innermost line of the tree's own: a library header's
                # code is put to the line of ours that brought it in.
                ours = None
                for frame in lines.get((section, offset), []):
                    m = LINE.match(frame)
                    if m and tree.file(m.group(1)):
                        ours = (tree.file(m.group(1)), int(m.group(2)))
                        break
                if ours:
                    found.append(Use(module, shown, *ours))
                else:
                    found.append(Use(module, shown, candidates=object_sources(module, archive, member, tree)))
            for symbol in sorted(symbols - located):
                if wanted(names[symbol]):
                    found.append(Use(module, names[symbol], candidates=object_sources(module, archive, member, tree)))
    return found


def rows(duties):
    return [d for d in duties if d.get("symbols")]


def matcher(duties):
    patterns = [re.compile(p) for d in rows(duties) for p in d["symbols"]]
    return lambda name: any(p.fullmatch(name) for p in patterns)


def link_faults(build, root, duties=None):
    """Each use of a row's symbols outside its places and named exceptions,
    and each named exception of a row that holds no copy in its text nor in
    its symbols."""
    duties = check_layers.DUTIES if duties is None else duties
    tree = Tree(root)
    wanted = matcher(duties)
    faults, holding = [], set()
    # The tools' runs are what takes the time: a few libraries at once.
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        found = list(pool.map(lambda lib: uses(lib[0], lib[1], wanted, tree), libraries(build)))
    for use in (u for each in found for u in each):
        files = [f for f in use.files() if not is_test_code(f)]
        if use.files() and not files:
            continue
        for d in rows(duties):
            if not any(re.fullmatch(p, use.symbol) for p in d["symbols"]):
                continue
            placed = [f for f in files if check_layers.in_place(f, d["places"])]
            excepted = [e for e in d["exceptions"] if any(check_layers.in_place(f, [e]) for f in files)]
            if placed or (not files and check_layers.in_place(use.module + "/", d["places"])):
                continue
            if excepted:
                holding.update((d["duty"], e) for e in excepted)
                continue
            faults.append(f"{use.module} links {use.symbol} ({use.where()}): {d['duty']} belongs in "
                          f"{', '.join(d['places'])}: {d['instead']}")
    texts = check_layers.duty_holdings(root, rows(duties))
    for d in rows(duties):
        for path in d["exceptions"]:
            if (d["duty"], path) not in holding and (d["duty"], path) not in texts:
                faults.append(f"duties: {path} is named an exception for {d['duty']} but holds no copy, in its text "
                              f"or in what it links")
    return sorted(set(faults), key=faults.index)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "default")
    root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..")
    if not any(True for _ in libraries(build)):
        print(f"links: no library of ours in {build}: build it first")
        return 1
    faults = link_faults(build, root)
    for f in faults:
        print(f)
    if faults:
        print(f"links: {len(faults)} use(s) of a duty's symbols stand outside their one place")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
