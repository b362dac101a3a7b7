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
module's static library and of each program's own objects (its `main.cpp`,
compiled into no library; test, bench and fuzz code left out), with the same
places, exceptions and "instead" as the table gives the text.

The row of the system's calls is written as what is allowed: every name
the C library defines (read from the C library itself, `nm -D`) is the
system's but those that compute, so a call nobody listed is refused by
default; the C++ library's files and processes are named beside them, and
so are the files, processes and sockets of the other libraries the tree
links (fmt, OpenSSL, Asio, Beast, GLib, zlib, X11, sd-bus), whose other
calls compute.

Where a symbol is used is read from the object itself: each relocation
against it (the object's own section and relocation tables, each section
named as the section table names it, however long) is put to the source
lines it was compiled from (`addr2line -i`, the line table), so places are
files as in the text rows, and an exception is a file and the calls it keeps
there: any other call of its row in that file is refused as anywhere else,
and a call it keeps that the file no longer links (nor its text copies) is
refused too, so the entry goes with its use. Code of a library's own header
(Asio's, Beast's) is put to the innermost line of ours that brought it in,
else to the object's sources as a whole; a symbol no relocation names, or
a use whose lines cannot be read, likewise: a use is refused even where it
cannot be placed. A line the line table gives to a unity object's own
source is its first file's (binutils names the unity source for it), and a
line of any other file the build made (a generated source) is put to the
object's sources, or its module: a file of the build folder is none of the
tree's, so every preset places a use alike. Three calls are judged by their first argument, read
from the instruction that sets it (`objdump -dr`) and named from the
system's headers: `clock_gettime` by its clock, `syscall` by its number,
`write` by its descriptor. A constant counts only where every path to the
call passes it: a jump that lands between it and the call (the function's
own, its cold part's in another section, a case of its jump table), or
anything that may change the register since (a conditional move, a call),
makes the argument one the code does not tell, "?".

Prints each refusal as "MODULE links SYMBOL (FILE:LINE): DUTY belongs in
PLACES: INSTEAD" and each named exception that holds neither a text copy nor
a symbol; exits 1 when there is any, 0 when all is in order.

    scripts/check-links.py [BUILD_DIR [ROOT]]
"""
import importlib.util
import os
import re
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "check-layers.py"))
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSTRUCTION = re.compile(r"^\s+([0-9a-f]+):\s+(.*)$")
RELOCATION = re.compile(r"^\s+[0-9a-f]+: R_X86_64_\w+\s")
LINE = re.compile(r"^(\S+):(\d+)(?: \(discriminator \d+\))?$")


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


# The tools' runs are what takes the time: a few at once, for every library
# and program together (a library's own runs wait here, never a library).
TOOLS = ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2))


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


def programs(build):
    """(module, target folder) for each program of the program's own: the
    folder of a target's objects (`CMakeFiles/NAME.dir`) that no library of
    its name stands beside, test programs (`*_tests`, or in a folder of test
    code) left out. The module is the target's folder below the build
    folder, as in the tree."""
    for dirpath, dirnames, _ in os.walk(build):
        dirnames[:] = sorted(d for d in dirnames if d not in ("Testing", "_deps"))
        if os.path.basename(dirpath) != "CMakeFiles":
            continue
        folder, found = os.path.dirname(dirpath), dirnames[:]
        dirnames[:] = []
        module = os.path.relpath(folder, build)
        if module == "." or is_test_code(module + "/"):
            continue
        for d in found:
            target = d[:-len(".dir")]
            if d.endswith(".dir") and not target.endswith("_tests") \
                    and not os.path.isfile(os.path.join(folder, f"lib{target}.a")):
                yield module, os.path.join(dirpath, d)


class Archive:
    """A library of ours: its members' undefined symbols, and a member
    written out to be read."""

    def __init__(self, path):
        folder, name = os.path.split(path)
        self.path = path
        self.target_dir = os.path.join(folder, "CMakeFiles", name[3:-2] + ".dir")

    def undefined(self):
        return undefined(["nm", "-A", "--undefined-only", self.path])

    def object(self, member, scratch):
        obj = os.path.join(scratch, member)
        with open(obj, "wb") as f:
            f.write(subprocess.run(["ar", "p", self.path, member], capture_output=True, check=True).stdout)
        return obj


class Program:
    """A program's own objects, in its target folder: each object by its
    path below that folder."""

    def __init__(self, target_dir):
        self.target_dir = target_dir
        self.members = sorted(os.path.relpath(os.path.join(d, n), target_dir)
                              for d, _, names in os.walk(target_dir) for n in names if n.endswith(".o"))

    def undefined(self):
        if not self.members:
            return {}
        return undefined(["nm", "-A", "--undefined-only"] + self.members, cwd=self.target_dir)

    def object(self, member, scratch):
        return os.path.join(self.target_dir, member)


def undefined(command, cwd=None):
    """Member -> the symbols it leaves undefined (mangled), from `nm -A`."""
    out = {}
    text = subprocess.run(command, capture_output=True, text=True, check=True, cwd=cwd).stdout
    for line in text.splitlines():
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
    they were compiled, perhaps in another checkout) put to the tree's. A
    file of the build folder (a unity source, a generated one) is none of
    the tree's, wherever the build folder stands."""

    def __init__(self, root, build=None):
        self.root = os.path.realpath(root)
        self.build = os.path.realpath(build) if build else None
        self.known = {}

    def _inside_build(self, path):
        return bool(self.build) and (path == self.build or path.startswith(self.build + os.sep))

    def _resolve(self, path):
        """(the tree's name of `path` or None, whether it is the build's)."""
        if path not in self.known:
            found, built = None, self._inside_build(os.path.realpath(path)) if os.path.isabs(path) else False
            parts = [p for p in path.split("/") if p not in ("", ".")]
            for i in range(len(parts)):
                rest = "/".join(parts[i:])
                full = os.path.join(self.root, rest)
                if not built and ".." not in parts[i:] and os.path.isfile(full):
                    if self._inside_build(os.path.realpath(full)):
                        built = True
                    else:
                        found = rest
                    break
            self.known[path] = (found, built)
        return self.known[path]

    def file(self, path):
        return self._resolve(path)[0]

    def built(self, path):
        return self._resolve(path)[1]


def primary_sources(obj):
    """(the object's own source, the source its line table's first file
    names) as the line table writes them (`readelf`), or None. In DWARF 5 a
    sequence's lines are the first file's until it names another; binutils'
    `addr2line` names the object's own source for them instead, which for a
    unity object is the file of `#include` lines, not the one they came
    from."""
    try:
        reader = subprocess.Popen(["readelf", "--debug-dump=rawline", obj], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, errors="replace")
    except OSError:
        return None
    folders, files, table = {}, {}, None
    entry = re.compile(r"^\s+(\d+)\s+(?:(\d+)\s+)?(?:\(indirect (?:line )?string, offset: 0x[0-9a-f]+\): )?(.+)$")
    with reader:
        for line in reader.stdout:
            if "The Directory Table" in line:
                table = folders
            elif "The File Name Table" in line:
                table = files
            elif "Line Number Statements" in line or (table is files and not line.strip() and files):
                break
            elif table is not None:
                m = entry.match(line)
                if m and table is folders and m.group(2) is None:
                    folders[int(m.group(1))] = m.group(3).strip()
                elif m and table is files and m.group(2) is not None:
                    # A folder is named from the compilation's own (entry 0).
                    folder = os.path.join(folders.get(0, ""), folders.get(int(m.group(2)), ""))
                    files[int(m.group(1))] = os.path.realpath(os.path.join(folder, m.group(3).strip()))
        reader.kill()
    if 0 not in files or 1 not in files:
        return None
    return files[0], files[1]


def object_sources(module, target_dir, member, tree):
    """The files of the tree one object of a target was compiled from: a
    unity source's includes, or the one source its name mirrors (an object
    lies where its source lies below the module). A library's member is
    named without its folder, a program's object by its path below the
    target's folder."""
    stem = os.path.basename(member)[:-2]
    unity = os.path.join(target_dir, "Unity", stem)
    if os.path.isfile(unity):
        with open(unity, errors="replace") as f:
            found = (tree.file(m.group(1)) for m in re.finditer(r'#include\s+"([^"]+)"', f.read()))
            return tuple(sorted({s for s in found if s}))
    folders = [os.path.dirname(member)] if os.path.dirname(member) else \
        [os.path.relpath(d, target_dir) for d, _, names in os.walk(target_dir) if member in names]
    for folder in folders[:1]:
        source = tree.file(os.path.normpath(os.path.join(module, folder, stem)))
        return (source,) if source else ()
    return ()


# The parts of an object's own tables the check reads (ELF64, little
# endian): the section headers, the symbol table and the relocations.
# Read here rather than from `readelf -r`, whose header line cuts a long
# section name (a template instantiation's own text section), so a cut
# name would reach `addr2line -j` and stop the check.
ELF_HEADER = struct.Struct("<16sHHIQQQIHHHHHH")
SECTION = struct.Struct("<IIQQQQIIQQ")
SYMBOL = struct.Struct("<IBBHQQ")
RELA = struct.Struct("<QQq")
REL = struct.Struct("<QQ")
SHT_SYMTAB, SHT_RELA, SHT_REL, SHT_SYMTAB_SHNDX = 2, 4, 9, 18
SHF_EXECINSTR, SHN_LORESERVE, SHN_XINDEX = 0x4, 0xFF00, 0xFFFF
R_X86_64_64, R_X86_64_PC32, R_X86_64_PLT32, R_X86_64_32, R_X86_64_32S = 1, 2, 4, 10, 11


def c_string(data, at):
    end = data.find(b"\0", at)
    return data[at:end if end >= 0 else len(data)].decode("utf-8", "replace")


def elf_sections(data):
    """Each section of an object: its name, from the section table, and
    its header's fields."""
    if len(data) < ELF_HEADER.size or data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF object")
    head = ELF_HEADER.unpack_from(data)
    shoff, shentsize, shnum, shstrndx = head[6], head[11], head[12], head[13]
    if not shoff:
        return []
    first = SECTION.unpack_from(data, shoff)
    # Past 0xff00 sections the count and the names' index stand in the first
    # header; an object of many instantiations has that many.
    shnum = shnum or first[5]
    shstrndx = first[6] if shstrndx == 0xFFFF else shstrndx
    headers = [SECTION.unpack_from(data, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4]
    return [{"name": c_string(data, names_at + h[0]), "type": h[1], "flags": h[2], "offset": h[4], "size": h[5],
             "link": h[6], "info": h[7], "entsize": h[9]} for h in headers]


def relocations(obj, symbols):
    """(section, offset, symbol) of each relocation against `symbols`, the
    section named as the section table names it."""
    with open(obj, "rb") as f:
        data = f.read()
    sections = elf_sections(data)
    found = []
    for rel in sections:
        if rel["type"] not in (SHT_RELA, SHT_REL) or not 0 < rel["info"] < len(sections):
            continue
        table = sections[rel["link"]]
        if table["type"] != SHT_SYMTAB:
            continue
        strings = sections[table["link"]]["offset"]
        shape = RELA if rel["type"] == SHT_RELA else REL
        target = sections[rel["info"]]["name"]
        for at in range(rel["offset"], rel["offset"] + rel["size"], rel["entsize"] or shape.size):
            offset, info = shape.unpack_from(data, at)[:2]
            index = info >> 32
            if not index:
                continue
            name = c_string(data, strings + SYMBOL.unpack_from(data, table["offset"] + index * SYMBOL.size)[0])
            if name in symbols:
                found.append((target, offset, name))
    return found


def jump_landings(obj):
    """Section -> the addresses in it that jumps of no direct target in its
    own disassembly land on: code of another section (a function's cold
    part) jumping back, each PC-relative relocation in code landing 4 bytes
    past its field plus its addend; and the cases of a jump table, whose
    entries in a data section each hold a case's distance from the table's
    start (the place the code's `lea` of the table names), or its address."""
    with open(obj, "rb") as f:
        data = f.read()
    try:
        sections = elf_sections(data)
    except (ValueError, struct.error):
        return {}
    extended = {s["link"]: s for s in sections if s["type"] == SHT_SYMTAB_SHNDX}

    def entries():
        """(patched section, offset, kind, addend, the section its symbol
        stands in, the symbol's value) of each relocation against a place
        in a section."""
        for rel in sections:
            if rel["type"] != SHT_RELA or not 0 < rel["info"] < len(sections) \
                    or sections[rel["link"]]["type"] != SHT_SYMTAB:
                continue
            table = sections[rel["link"]]
            for at in range(rel["offset"], rel["offset"] + rel["size"], rel["entsize"] or RELA.size):
                offset, info, addend = RELA.unpack_from(data, at)
                index, kind = info >> 32, info & 0xFFFFFFFF
                if not index:
                    continue
                _, _, _, shndx, value, _ = SYMBOL.unpack_from(data, table["offset"] + index * SYMBOL.size)
                if shndx == SHN_XINDEX and rel["link"] in extended:
                    shndx = struct.unpack_from("<I", data, extended[rel["link"]]["offset"] + 4 * index)[0]
                elif shndx >= SHN_LORESERVE:
                    continue
                if 0 < shndx < len(sections):
                    yield rel["info"], offset, kind, addend, shndx, value

    def code(index):
        return bool(sections[index]["flags"] & SHF_EXECINSTR)

    found, starts, tables = {}, {}, []
    for patched, offset, kind, addend, target, value in entries():
        if code(patched) and kind in (R_X86_64_PC32, R_X86_64_PLT32):
            place = value + addend + 4
            if code(target):
                found.setdefault(sections[target]["name"], set()).add(place)
            else:
                starts.setdefault(target, []).append(place)
        elif not code(patched) and code(target):
            tables.append((patched, offset, kind, addend, target, value))
    for patched, offset, kind, addend, target, value in tables:
        if kind in (R_X86_64_64, R_X86_64_32, R_X86_64_32S):
            place = value + addend
        else:
            start = max((t for t in starts.get(patched, ()) if t <= offset), default=None)
            if kind != R_X86_64_PC32 or start is None:
                continue
            place = value + addend - (offset - start)
        found.setdefault(sections[target]["name"], set()).add(place)
    return found


def source_lines(obj, places):
    """(section, offset) -> the source lines it was compiled from, the
    innermost first (an inlined call's own line, then its callers'). A
    section whose lines cannot be read gives none, and its uses are put to
    the object's sources."""
    def read(section):
        offsets = sorted({o for s, o in places if s == section})
        try:
            return section, run(["addr2line", "-i", "-a", "-e", obj, "-j", section] + [hex(o) for o in offsets])
        except subprocess.CalledProcessError:
            return section, ""

    out = {}
    # One run a section, since `-j` names one; a library of many template
    # instantiations (the stand-in backend's) has hundreds, read side by side.
    for section, text in TOOLS.map(read, sorted({s for s, _ in places})):
        at = None
        # Each place's address, then its lines.
        for line in text.splitlines():
            if re.fullmatch(r"0x[0-9a-f]+", line):
                at = (section, int(line, 16))
                out[at] = []
            elif at:
                out[at].append(line)
    return out


# The first argument's register, by each of its names, and the prefixes
# objdump writes before a mnemonic.
FIRST = {"%edi", "%rdi", "%di", "%dil"}
PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "lock", "notrack", "bnd", "cs", "ds", "data16", "addr32"}
# What reads its last operand without writing it.
READS_ONLY = re.compile(r"(?:cmp[bwlq]?|test[bwlq]?|bt[wlq]?|push[wq]?|v?u?comis[sd]|v?ptest)$")


class Instruction:
    """One instruction of objdump's disassembly: its address, mnemonic
    and operands (the last is where AT&T syntax writes)."""

    def __init__(self, address, text):
        self.address = address
        # A field the linker fills: the target shown is not where it lands.
        self.relocated = False
        words = text.split("#", 1)[0].split()
        while words and words[0] in PREFIXES:
            words = words[1:]
        self.mnemonic = words[0] if words else ""
        rest = re.sub(r"<[^>]*>", "", " ".join(words[1:])).strip()
        self.operands, depth, part = [], 0, ""
        for c in rest:
            depth += {"(": 1, ")": -1}.get(c, 0)
            if c == "," and depth == 0:
                self.operands.append(part.strip())
                part = ""
            else:
                part += c
        if part.strip():
            self.operands.append(part.strip())

    def is_jump(self):
        return self.mnemonic.startswith(("j", "loop"))

    def target(self):
        """Where a direct jump lands, or None."""
        if self.relocated or not self.is_jump() or not self.operands:
            return None
        m = re.fullmatch(r"([0-9a-f]+)", self.operands[0])
        return int(m.group(1), 16) if m else None

    def ends_path(self):
        return self.mnemonic in ("jmp", "ret", "retq", "ud2", "hlt") or self.mnemonic.startswith("jmp")

    def first_constant(self):
        """The constant this instruction puts in the first argument, or None."""
        ops = self.operands
        if len(ops) != 2 or ops[1] not in ("%edi", "%rdi"):
            return None
        if re.fullmatch(r"mov[lq]?|movabs[lq]?", self.mnemonic) and re.fullmatch(r"\$0x[0-9a-f]+", ops[0]):
            return int(ops[0][3:], 16)
        if re.fullmatch(r"(?:xor|sub)[lq]?", self.mnemonic) and ops[0] == ops[1]:
            return 0
        return None

    def writes_first(self):
        """Whether this instruction may change the first argument: a call, a
        string instruction, or the register as what it writes."""
        ops = self.operands
        if self.mnemonic.startswith("call") or any("%es:(%rdi)" in o or "%es:(%edi)" in o for o in ops):
            return True
        if re.fullmatch(r"(?:xchg|xadd|cmpxchg)[bwlq]?", self.mnemonic):
            return any(o in FIRST for o in ops)
        return bool(ops) and ops[-1] in FIRST and not READS_ONLY.fullmatch(self.mnemonic)


def disassembly(code):
    """A section's disassembly (`objdump -dr`) as its functions, each a list
    of instructions, and the addresses its direct jumps land on (a jump the
    linker fills lands in another section, as `jump_landings` reads)."""
    functions = []
    for text in code.splitlines():
        if FUNCTION.match(text):
            functions.append([])
        elif RELOCATION.match(text):
            if functions and functions[-1]:
                functions[-1][-1].relocated = True
        elif functions and INSTRUCTION.match(text):
            m = INSTRUCTION.match(text)
            functions[-1].append(Instruction(int(m.group(1), 16), m.group(2)))
    landings = {ins.target() for body in functions for ins in body if ins.target() is not None}
    return functions, landings


def first_argument(code, offset, landings=()):
    """The constant the instructions before the call at `offset` put in the
    first argument's register on every path to it, or None where that cannot
    be told: the constant counts only where no jump lands between it and the
    call (`code` is the section's disassembly, from `disassembly`; `landings`
    the addresses that jumps it does not show land on, from
    `jump_landings`)."""
    functions, jumps = code
    landed = jumps | set(landings)
    for body in functions:
        at = next((i for i, ins in enumerate(body) if ins.address < offset <= ins.address + 5
                   and (ins.mnemonic.startswith("call") or ins.is_jump())), None)
        if at is None:
            continue
        for i in range(at - 1, -1, -1):
            # A path that enters after this instruction does not pass it.
            if body[i + 1].address in landed:
                return None
            ins = body[i]
            if ins.ends_path():
                return None
            if ins.writes_first():
                return ins.first_constant()
        return None
    return None


def cxx():
    return os.environ.get("CXX", "c++")


_C_LIBRARY = {}


def c_library_names():
    """Every name the C library defines, read from the C library itself:
    the shared object the compiler links and the static part its linker
    script names beside it (the loader it names as needed is not read)."""
    if "names" not in _C_LIBRARY:
        script = run([cxx(), "-print-file-name=libc.so"]).strip()
        if not os.path.isfile(script):
            raise RuntimeError(f"links: {cxx()} names no C library (-print-file-name=libc.so gives {script!r})")
        with open(script, "rb") as f:
            head = f.read()
        if head.startswith(b"\x7fELF"):
            files = [script]
        else:
            group = re.sub(r"AS_NEEDED\s*\([^)]*\)", "", head.decode(errors="replace"))
            files = re.findall(r"GROUP\s*\(([^)]*)\)", group)
            files = [f for f in " ".join(files).split() if f.startswith("/")]
        names = set()
        for path in files:
            dynamic = ["-D"] if not path.endswith(".a") else []
            for line in run(["nm", "--defined-only"] + dynamic + [path]).splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[1] not in ("A", "a", "N", "n"):
                    names.add(parts[2].split("@", 1)[0])
        if not names:
            raise RuntimeError(f"links: the C library's names cannot be read from {script}")
        _C_LIBRARY["names"] = names
    return _C_LIBRARY["names"]


_CONSTANTS = {}


def argument_names():
    """Call -> the names of its first argument's values, from the system's
    own headers: the clocks of `clock_gettime`, the numbers of `syscall`,
    the descriptors `write` may name by their constant."""
    if not _CONSTANTS:
        text = subprocess.run([cxx(), "-dM", "-E", "-x", "c++", "-"], capture_output=True, text=True, check=True,
                              input="#include <time.h>\n#include <sys/syscall.h>\n#include <unistd.h>\n").stdout
        _CONSTANTS["clock_gettime"] = {int(v): n for n, v in re.findall(r"^#define (CLOCK_\w+) (\d+)$", text, re.M)}
        _CONSTANTS["syscall"] = {int(v): "SYS_" + n for n, v in re.findall(r"^#define __NR_(\w+) (\d+)$", text, re.M)}
        _CONSTANTS["write"] = {int(v): n for n, v in re.findall(r"^#define (STD\w+_FILENO) (\d+)$", text, re.M)}
    return _CONSTANTS


def by_argument(name, value):
    """A call that is judged by its first argument, named with it: "?" where
    the code does not tell it, the value's name where the headers give one."""
    if value is None:
        return f"{name}(?)"
    return f"{name}({argument_names()[name].get(value, value)})"


class Rules:
    """Which row, if any, a linked name (a call judged by its argument
    named with it) is judged by: the first row whose symbols take it, else
    the row of the system's calls when it is one of the C library's names
    and not one that computes."""

    def __init__(self, duties):
        self.rows = [d for d in duties if d.get("symbols") or d.get("c_library")]
        self.patterns = [(d, [re.compile(p) for p in d.get("symbols", ())]) for d in self.rows]
        self.system = [(d, [re.compile(p) for p in d.get("computes", ())]) for d in self.rows if d.get("c_library")]
        self.c_names = c_library_names() if self.system else set()

    def row(self, name):
        for d, patterns in self.patterns:
            if any(p.fullmatch(name) for p in patterns):
                return d
        if name.split("(", 1)[0] in self.c_names:
            for d, computes in self.system:
                if not any(p.fullmatch(name) for p in computes):
                    return d
        return None

    def descriptor_in_place(self, name, files):
        """Whether a call on a descriptor stands where a row that names it
        among its `descriptors` (sockets' calls) has its place."""
        return any(any(re.fullmatch(p, name) for p in d.get("descriptors", ()))
                   and all(check_layers.in_place(f, d["places"]) for f in files) for d in self.rows)

    def looked_at(self, name):
        return name in argument_names() or self.row(name) is not None


def uses(module, unit, rules, tree):
    """Each use in `unit` (an `Archive` or a `Program`) of a symbol a row
    takes."""
    per_member = unit.undefined()
    names = demangled(set().union(*per_member.values()) if per_member else set())
    hits = {m: {s for s in syms if rules.looked_at(names[s])} for m, syms in per_member.items()}
    found = []
    with tempfile.TemporaryDirectory(prefix="halvern-links-") as scratch:
        for member, symbols in sorted(hits.items()):
            if not symbols:
                continue
            obj = unit.object(member, scratch)
            candidates = object_sources(module, unit.target_dir, member, tree)
            try:
                placed = relocations(obj, symbols)
            except (ValueError, struct.error, IndexError):
                placed = []
            lines = source_lines(obj, [(s, o) for s, o, _ in placed])
            located, disassembled, landings, primary = set(), {}, None, None
            for section, offset, symbol in placed:
                located.add(symbol)
                shown = names[symbol]
                if shown in argument_names():
                    if section not in disassembled:
                        try:
                            disassembled[section] = disassembly(
                                run(["objdump", "-dr", "--no-show-raw-insn", "-j", section, obj]))
                        except subprocess.CalledProcessError:
                            disassembled[section] = ([], set())
                    if landings is None:
                        landings = jump_landings(obj)
                    shown = by_argument(shown, first_argument(disassembled[section], offset,
                                                              landings.get(section, ())))
                if rules.row(shown) is None:
                    continue
                # The innermost line of the tree's own: a library header's
                # code is put to the line of ours that brought it in. A line
                # of the object's own unity source is its first file's; one
                # of a file the build made, of the object's sources as a
                # whole.
                ours = None
                for frame in lines.get((section, offset), []):
                    m = LINE.match(frame)
                    if not m:
                        continue
                    path = m.group(1)
                    if tree.built(path):
                        if primary is None:
                            primary = primary_sources(obj) or ()
                        if primary and os.path.realpath(path) == primary[0]:
                            path = primary[1]
                    if tree.built(path):
                        break
                    if tree.file(path):
                        ours = (tree.file(path), int(m.group(2)))
                        break
                if ours:
                    found.append(Use(module, shown, *ours))
                else:
                    found.append(Use(module, shown, candidates=candidates))
            # A symbol no relocation places is still judged: a call judged by
            # its argument with the argument untold.
            for symbol in sorted(symbols - located):
                shown = by_argument(names[symbol], None) if names[symbol] in argument_names() else names[symbol]
                if rules.row(shown) is not None:
                    found.append(Use(module, shown, candidates=candidates))
    return found


def named_exceptions(d):
    """A row's named exceptions: file -> the patterns of the calls it keeps,
    or None where the entry names none (a bare reason)."""
    return {path: (e.get("calls") if isinstance(e, dict) else None) for path, e in d.get("exceptions", {}).items()}


def kept_by(d, symbol, files):
    """(file, call) of each named exception of `d` among `files` that keeps
    `symbol`."""
    return [(path, call) for path, calls in named_exceptions(d).items() for call in calls or ()
            if any(check_layers.in_place(f, [path]) for f in files) and re.fullmatch(call, symbol)]


def instead(d, symbol):
    for pattern, text in d.get("instead_of", ()):
        if re.fullmatch(pattern, symbol):
            return text
    return d["instead"]


def link_faults(build, root, duties=None):
    """Each use of a row's symbols outside its places and named exceptions,
    and each named exception of a row that holds no copy in its text nor in
    its symbols."""
    duties = check_layers.DUTIES if duties is None else duties
    tree = Tree(root, build)
    rules = Rules(duties)
    faults, holding = [], set()
    # The tools' runs are what takes the time: a few libraries at once.
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        units = [(m, Archive(a)) for m, a in libraries(build)] + [(m, Program(t)) for m, t in programs(build)]
        found = list(pool.map(lambda unit: uses(unit[0], unit[1], rules, tree), units))
    for use in (u for each in found for u in each):
        files = [f for f in use.files() if not is_test_code(f)]
        if use.files() and not files:
            continue
        d = rules.row(use.symbol)
        if d.get("c_library") and rules.descriptor_in_place(use.symbol, files or [use.module + "/"]):
            continue
        placed = [f for f in files if check_layers.in_place(f, d["places"])]
        if placed or (not files and check_layers.in_place(use.module + "/", d["places"])):
            continue
        excepted = kept_by(d, use.symbol, files)
        if excepted:
            holding.update((d["duty"], path, call) for path, call in excepted)
            continue
        faults.append(f"{use.module} links {use.symbol} ({use.where()}): {d['duty']} belongs in "
                      f"{', '.join(d['places'])}: {instead(d, use.symbol)}")
    texts = check_layers.duty_holdings(root, rules.rows)
    for d in rules.rows:
        for path, calls in named_exceptions(d).items():
            if calls is None:
                faults.append(f"duties: {path} is named an exception for {d['duty']} without the calls it keeps")
            elif not calls and (d["duty"], path) not in texts:
                faults.append(f"duties: {path} is named an exception for {d['duty']} but holds no copy in its text "
                              f"and keeps no call")
            # A copy in the text holds the calls only of a file that links
            # none of them (a header's default argument): where it links
            # one, each other call it keeps is held by its own use alone.
            linked = any((d["duty"], path, call) in holding for call in calls or ())
            for call in calls or ():
                if (d["duty"], path, call) not in holding and ((d["duty"], path) not in texts or linked):
                    faults.append(f"duties: {path} is named an exception for {d['duty']} keeping {call} but holds "
                                  f"no copy, in its text or in what it links")
    return sorted(set(faults), key=faults.index)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "default")
    root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..")
    if not any(True for _ in libraries(build)):
        print(f"links: no library of ours in {build}: build it first")
        return 1
    try:
        faults = link_faults(build, root)
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        # The system's own names or an object could not be read: no verdict
        # is a failing one.
        print(e if isinstance(e, RuntimeError) else f"links: cannot read what the build links: {e}")
        return 1
    for f in faults:
        print(f)
    if faults:
        print(f"links: {len(faults)} use(s) of a duty's symbols stand outside their one place")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
