"""The symbol check on scratch libraries and programs' objects of its own,
compiled here: each duty's call planted once in another spelling (a
namespace alias, a type alias, a macro, a pointer to the call, the C
library's name declared by hand) is refused with its module and line; the
call in its place, in test code or kept by a named exception passes, and
any other call in the excepted file is refused; a named exception that
keeps a call its file does not link is refused; the wall clock is told from
the monotonic one in a call of clock_gettime, and a first argument is read
only where every path to the call sets it (another path's value, a cold
part's, a conditional move are "?"). Above the platform the C library is
closed but for what computes: a call of the system nobody listed (a C call,
the C++ library's files and processes, `syscall` by its number) is refused
with what to use instead, and so is each call of the other libraries the
tree links that opens a file, a process or a socket (fmt's, OpenSSL's,
GLib's, Asio's outside transport), while what computes, theirs too, passes;
a program's own objects are read like a module's; a use is placed in the
file a unity batch took it from, in the asan preset's objects as in the
default's, and a refusal inside a long-named template instantiation is
still placed."""

import importlib.util
import os
import re
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_links", os.path.join(HERE, "..", "check-links.py"))
check_links = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_links)
DUTIES = check_links.check_layers.DUTIES


def bare(d, **kept):
    """A row of the table without the tree's own exceptions."""
    row = dict(d, exceptions={})
    row.update(kept)
    return row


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

# What each kind of refused call is to use instead, as its refusal says.
FILES = "the file layer (`platform::real_files()`"
PROCESSES = "through `platform/process.hpp`"
CLOCKS = "through `base::Clock`"
SYSTEM = "which is the one caller of the system"

# Calls above the platform the system's row turned round refuses, though no
# row lists their names: (what is planted, module, file, code with the use
# marked "// <-", the symbols named at that line, the duty, what to use
# instead). Every refusal of the module must be of that duty.
CLOSED = [
    ("a file opened by the C library's stream", "core/state/n", "n.cpp",
     '#include <cstdio>\nstd::FILE* open_it(const char* p) { return std::fopen(p, "r"); }  // <-\n',
     ["fopen"], "a call of the system", FILES),
    ("a file written by the C++ library's stream", "app/src/logs/o", "o.cpp",
     '#include <fstream>\nvoid keep(const char* p) {\n    std::ofstream out(p);  // <-\n    out << "x";\n}\n',
     [r".*basic_(?:ofstream|filebuf)<.*"], "a call of the system", FILES),
    ("a record read by the C++ library's stream", "app/src/start/p", "p.cpp",
     "#include <fstream>\n#include <string>\nstd::string first(const std::string& p) {\n"
     "    std::ifstream in(p);  // <-\n    std::string line;\n    std::getline(in, line);\n    return line;\n}\n",
     [r".*basic_(?:ifstream|filebuf)<.*"], "a call of the system", FILES),
    ("the environment read as a file", "app/src/helper/q", "q.cpp",
     '#include <fstream>\n#include <sstream>\n#include <string>\nstd::string all() {\n'
     '    std::ifstream in("/proc/self/environ");  // <-\n    std::ostringstream s;\n    s << in.rdbuf();\n'
     "    return s.str();\n}\n",
     [r".*basic_(?:ifstream|filebuf)<.*"], "a call of the system", FILES),
    ("a process started through a shell's pipe", "app/src/updater/r", "r.cpp",
     '#include <cstdio>\nstd::FILE* run_it() { return popen("ls", "r"); }  // <-\n',
     ["popen"], "a call of the system", PROCESSES),
    ("a process started through the C++ library's shell", "app/src/diagnostics/s", "s.cpp",
     '#include <cstdlib>\nint run_it() { return std::system("ls"); }  // <-\n',
     ["system"], "a call of the system", PROCESSES),
    ("a file opened by the call's number", "core/session/t", "t.cpp",
     "#include <fcntl.h>\n#include <sys/syscall.h>\n#include <unistd.h>\n"
     'long open_it() { return syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY); }  // <-\n',
     [r"syscall\(SYS_openat\)"], "a call of the system", FILES),
    ("a signal sent by the call's number", "app/src/supervision/u", "u.cpp",
     "#include <csignal>\n#include <sys/syscall.h>\n#include <unistd.h>\n"
     "long poke(long pid, long tid) { return syscall(SYS_tgkill, pid, tid, SIGUSR1); }  // <-\n",
     [r"syscall\(SYS_tgkill\)"], "a call of the system", SYSTEM),
    ("the clock read by the call's number", "core/orchestrator/v", "v.cpp",
     "#include <sys/syscall.h>\n#include <time.h>\n#include <unistd.h>\n"
     "long since() {\n    timespec t{};\n    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);  // <-\n"
     "    return t.tv_sec;\n}\n",
     [r"syscall\(SYS_clock_gettime\)"], "a call of the system", CLOCKS),
    ("a call whose number the code does not show", "app/src/window/w", "w.cpp",
     "#include <unistd.h>\nlong call(long n) { return syscall(n, 0); }  // <-\n",
     [r"syscall\(\?\)"], "a call of the system", SYSTEM),
    ("a folder listed by the C library", "app/src/diagnostics/x", "x.cpp",
     "#include <dirent.h>\nvoid* look(const char* p) { return opendir(p); }  // <-\n",
     ["opendir"], "a call of the system", FILES),
    ("a second name made for a file", "core/state/y", "y.cpp",
     "#include <unistd.h>\nint again(const char* a, const char* b) { return link(a, b); }  // <-\n",
     ["link"], "a call of the system", FILES),
    ("a descriptor the code does not name written", "capture/z", "z.cpp",
     "#include <unistd.h>\nlong put(int fd, const char* b, unsigned long n) { return write(fd, b, n); }  // <-\n",
     [r"write\(\?\)"], "a call of the system", FILES),
    ("a descriptor closed outside transport, which keeps its sockets' calls", "capture/ag", "ag.cpp",
     "#include <unistd.h>\nint done(int fd) { return close(fd); }  // <-\n",
     ["close"], "a call of the system", FILES),
    ("a signal ignored", "app/src/start/aa", "aa.cpp",
     "#include <csignal>\nvoid quiet() { std::signal(SIGPIPE, SIG_IGN); }  // <-\n",
     ["signal"], "a call of the system", SYSTEM),
    ("a descriptor made to wake a thread", "capture/ab", "ab.cpp",
     "#include <sys/eventfd.h>\nint waker() { return eventfd(0, EFD_CLOEXEC); }  // <-\n",
     ["eventfd"], "a call of the system", SYSTEM),
    ("the clock read with a clock the caller gives", "app/src/logs/ac", "ac.cpp",
     "#include <time.h>\n[[gnu::noinline]] long read_clock(clockid_t c) {\n    timespec t{};\n"
     "    clock_gettime(c, &t);  // <-\n    return t.tv_sec;\n}\n",
     [r"clock_gettime\(\?\)"], "a clock the code does not name", "name the clock"),
    ("the environment set", "app/src/owner/ad", "ad.cpp",
     '#include <cstdlib>\nint mark() { return setenv("X", "1", 1); }  // <-\n',
     ["setenv"], "the environment", "`platform::Environment`"),
    ("libcurl found at run time", "app/src/updater/ae", "ae.cpp",
     "#include <dlfcn.h>\n"
     'void* start() { return dlsym(dlopen("libcurl.so.4", RTLD_NOW), "curl_easy_init"); }  // <-\n',
     ["dlopen", "dlsym"], "a library loaded at run time", "link the library"),
    ("a name resolved outside transport", "app/src/ground/af", "af.cpp",
     "#include <netdb.h>\n"
     "int find(const char* h, addrinfo** out) { return getaddrinfo(h, nullptr, nullptr, out); }  // <-\n",
     ["getaddrinfo"], "a socket", "talk over the network"),
] + [
    # The C++ library's files: each call of std::filesystem beyond path.
    (f"std::filesystem::{call} called", f"app/src/updater/fs_{n}", "fs.cpp",
     f"#include <filesystem>\nnamespace fs = std::filesystem;\n{code}  // <-\n",
     [rf"std::filesystem::(?:__cxx11::)?{call}\b.*"], "a call of the system", FILES)
    for n, (call, code) in enumerate([
        ("copy_file", "bool copy(const fs::path& a, const fs::path& b) { return fs::copy_file(a, b); }"),
        ("create_directory", "bool make(const fs::path& a) { return fs::create_directory(a); }"),
        ("create_directories", "bool make(const fs::path& a) { return fs::create_directories(a); }"),
        ("remove", "bool drop(const fs::path& a) { return fs::remove(a); }"),
        ("remove_all", "auto drop(const fs::path& a) { return fs::remove_all(a); }"),
        ("permissions", "void close_up(const fs::path& a) { fs::permissions(a, fs::perms::owner_all); }"),
        ("status", "bool there(const fs::path& a) { return fs::exists(fs::status(a)); }"),
        ("canonical", "fs::path real(const fs::path& a) { return fs::canonical(a); }"),
        ("directory_iterator", "int count(const fs::path& a) { int n = 0; for (auto& e : fs::directory_iterator(a)) "
                               "n += !e.path().empty(); return n; }"),
    ])
]

# What the libraries the tree links open, above the platform, beside what
# the same library computes: (what is planted, module, file, code with each
# refused use marked "// <-", the pattern of the names refused there, the
# duty, what to use instead). Nothing unmarked is refused.
ASIO = "-DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED"
NETWORK = "talk over the network through `transport/`"
LIBRARIES = [
    ("fmt's output file and its file, beside its formatting", "app/src/diagnostics/ga", "ga.cpp",
     "#include <fmt/format.h>\n#include <fmt/os.h>\n#include <string>\n"
     "void keep(const char* p) { auto out = fmt::output_file(p); out.print(\"{}\", 1); }  // <-\n"
     "long long size_of(const char* p) { return fmt::file(p, fmt::file::RDONLY).size(); }  // <-\n"
     'std::string say(int n) { return fmt::format("{} of {}", n, 2); }\n',
     r"(?:vtable for )?fmt::v\d+::(?:file|ostream)\b.*", "a call of the system", FILES),
    ("OpenSSL's file BIO and a certificate by its file's name, beside its memory BIO and digest",
     "core/admission/gb", "gb.cpp",
     "#include <openssl/bio.h>\n#include <openssl/sha.h>\n#include <openssl/ssl.h>\n"
     'BIO* open_it(const char* p) { return BIO_new_file(p, "r"); }  // <-\n'
     "int load(SSL_CTX* c, const char* p) { return SSL_CTX_use_certificate_file(c, p, SSL_FILETYPE_PEM); }  // <-\n"
     "unsigned char first(const char* s, int n) {\n    unsigned char d[32];\n    BIO_free(BIO_new_mem_buf(s, n));\n"
     "    SHA256(reinterpret_cast<const unsigned char*>(s), n, d);\n    return d[0];\n}\n",
     r"BIO_new_file|SSL_CTX_use_certificate_file", "a call of the system", FILES),
    ("OpenSSL's socket BIOs", "app/src/updater/gc", "gc.cpp",
     "#include <openssl/bio.h>\nBIO* reach(const char* host) { return BIO_new_connect(host); }  // <-\n"
     "BIO* wrap(int fd) { return BIO_new_socket(fd, BIO_NOCLOSE); }  // <-\n",
     r"BIO_new_(?:connect|socket)", "a socket", NETWORK),
    ("GLib's file read whole, beside its strings", "app/src/window/gd", "gd.cpp",
     'extern "C" int g_file_get_contents(const char*, char**, unsigned long*, void**);\n'
     'extern "C" char* g_strdup(const char*);\n'
     "int read_all(const char* p, char** out) { return g_file_get_contents(p, out, nullptr, nullptr); }  // <-\n"
     "char* copy(const char* s) { return g_strdup(s); }\n",
     r"g_file_get_contents", "a call of the system", FILES),
    ("GLib's spawn", "app/src/helper/ge", "ge.cpp",
     'extern "C" int g_spawn_command_line_async(const char*, void**);\n'
     "int run(const char* line) { return g_spawn_command_line_async(line, nullptr); }  // <-\n",
     r"g_spawn_command_line_async", "a call of the system", PROCESSES),
    ("GLib's socket client", "app/src/owner/gf", "gf.cpp",
     'extern "C" void* g_socket_client_new();\n'
     "void* client() { return g_socket_client_new(); }  // <-\n",
     r"g_socket_client_new", "a socket", NETWORK),
    ("Asio's socket and resolver outside transport, beside its addresses", "app/src/ground/gg", "gg.cpp",
     "#include <boost/asio/io_context.hpp>\n#include <boost/asio/ip/tcp.hpp>\nnamespace asio = boost::asio;\n"
     "int open_one(asio::io_context& io) {\n"
     "    asio::ip::tcp::socket s(io); s.open(asio::ip::tcp::v4()); return s.native_handle(); }  // <-\n"
     "unsigned long find(asio::io_context& io, const char* host) {\n"
     '    asio::ip::tcp::resolver r(io); return r.resolve(host, "443").size(); }  // <-\n'
     "bool local(const char* text) { return asio::ip::make_address(text).is_loopback(); }\n",
     r"boost::asio::detail::(?:reactive_socket_service_base|resolver_service_base|socket_ops)::.+", "a socket",
     NETWORK),
    ("Beast's file body and zlib's file", "app/src/diagnostics/gh", "gh.cpp",
     "namespace boost::beast { struct file_posix { void open(const char*); }; }\n"
     'extern "C" void* gzopen(const char*, const char*);\n'
     "void serve(boost::beast::file_posix& f, const char* p) { f.open(p); }  // <-\n"
     'void* packed(const char* p) { return gzopen(p, "rb"); }  // <-\n',
     r"boost::beast::file_posix::open|gzopen", "a call of the system", FILES),
    ("the display's and the session bus's connections", "app/src/owner/gi", "gi.cpp",
     'extern "C" void* XOpenDisplay(const char*);\nextern "C" int sd_bus_open_user(void**);\n'
     "void* display() { return XOpenDisplay(nullptr); }  // <-\n"
     "int bus(void** b) { return sd_bus_open_user(b); }  // <-\n",
     r"XOpenDisplay|sd_bus_open_user", "a call of the system", SYSTEM),
]

# What computes passes above the platform: (what is planted, module,
# file, code).
COMPUTES = [
    ("std::atomic's wait and notify, a futex by number", "app/src/owner/ba", "ba.cpp",
     "#include <atomic>\nvoid hand(std::atomic<int>& a) { a.wait(0); a.store(1); a.notify_all(); }\n"),
    ("memory and text", "core/state/bb", "bb.cpp",
     "#include <cstdio>\n#include <cstdlib>\n#include <cstring>\n"
     "long parse(const char* s, char* out, unsigned long n) {\n    char* copy = static_cast<char*>(std::malloc(64));\n"
     "    std::memcpy(copy, s, std::strlen(s) < 63 ? std::strlen(s) + 1 : 1);\n"
     '    std::snprintf(out, n, "%s", copy);\n    long v = std::strtol(copy, nullptr, 10);\n    std::free(copy);\n'
     "    return v;\n}\n"),
    ("numbers", "core/quality/bc", "bc.cpp",
     "#include <cstdlib>\n#include <cmath>\nint by(const void* a, const void* b) { return *(const int*)a - "
     "*(const int*)b; }\ndouble order(int* v, unsigned long n, const char* s) {\n    std::qsort(v, n, sizeof *v, by);\n"
     "    return std::strtod(s, nullptr) + std::ldexp(1.0, v[0]);\n}\n"),
    ("threads and their locks", "app/src/ground/bd", "bd.cpp",
     "#include <chrono>\n#include <condition_variable>\n#include <mutex>\n#include <thread>\n"
     "int run() {\n    std::mutex m;\n    std::condition_variable cv;\n    bool done = false;\n"
     "    std::thread t([&] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); std::lock_guard l(m); "
     "done = true; cv.notify_one(); });\n    std::unique_lock l(m);\n    cv.wait(l, [&] { return done; });\n"
     "    l.unlock();\n    t.join();\n    return done;\n}\n"),
    ("errno and the program's own process and thread id", "app/src/supervision/be", "be.cpp",
     "#include <cerrno>\n#include <sys/syscall.h>\n#include <unistd.h>\n"
     "long ids() { errno = 0; return getpid() + gettid() + syscall(SYS_gettid) + errno; }\n"),
    ("writing to the standard streams", "app/src/start/bf", "bf.cpp",
     "#include <cstdio>\n#include <unistd.h>\n"
     'void say(const char* s, int n) {\n    std::fprintf(stderr, "%s %d\\n", s, n);\n    std::fputs(s, stdout);\n'
     "    std::fflush(stdout);\n    (void)!write(STDERR_FILENO, s, 1);\n}\n"),
    ("a path taken apart", "app/src/updater/bg", "bg.cpp",
     "#include <filesystem>\nstd::filesystem::path tidy(const std::filesystem::path& p) {\n"
     '    return (p.parent_path() / "x" / p.filename()).lexically_normal();\n}\n'),
    ("a clock the code does not name in base", "base/bh", "bh.cpp",
     "#include <time.h>\n[[gnu::noinline]] long read_clock(clockid_t c) { timespec t{}; clock_gettime(c, &t); "
     "return t.tv_sec; }\n"),
    ("transport polling and closing its own socket", "transport/bi", "bi.cpp",
     "#include <poll.h>\n#include <sys/socket.h>\n#include <unistd.h>\n"
     "int wait_one() {\n    int s = socket(AF_INET, SOCK_DGRAM, 0);\n    pollfd p{s, POLLIN, 0};\n"
     "    int n = poll(&p, 1, 0);\n    close(s);\n    return n;\n}\n"),
]

# A refused call inside a template instantiation whose text section's name
# is longer than a relocation section's header shows it.
LONG_NAMED = ("app/src/owner/ca", "ca.cpp",
              "#include <cstdio>\n"
              + "".join(f"struct The_owner_record_of_the_{k}_kind_kept_under_a_name_long_enough_to_be_cut {{}};\n"
                        for k in ("first", "second", "third", "fourth"))
              + "template <class... T> [[gnu::noinline]] std::FILE* open_for(const char* path) {\n"
                '    return std::fopen(path, "r");  // <-\n}\n'
                "std::FILE* open_all(const char* path) {\n    return open_for<"
              + ", ".join(f"The_owner_record_of_the_{k}_kind_kept_under_a_name_long_enough_to_be_cut"
                          for k in ("first", "second", "third", "fourth"))
              + ">(path);\n}\n")


# Files a row excepts for some calls, each planted with the call it keeps
# and calls beside it that it does not: (what, module, file, code with each
# refused use marked "// <-", the symbol refused at each marked line).
EXCEPTED_FILES = [
    ("the encoder sizes its threads to its processors, beside a shell's pipe and a file removed", "encode",
     "h264_encoder.cpp",
     "#include <sched.h>\n#include <cstdio>\n#include <unistd.h>\nint processors() {\n    cpu_set_t set;\n"
     "    CPU_ZERO(&set);\n    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;\n"
     "    return CPU_COUNT(&set);\n}\n"
     'std::FILE* list() { return popen("ls", "r"); }  // <-\n'
     'int drop(const char* p) { return unlink(p); }  // <-\n',
     ["popen", "unlink"]),
    ("the log's stamps in local time and microseconds, beside a shell, a stream and a clock in seconds",
     "app/src/logs/log_file", "log_time.cpp",
     "#include <chrono>\n#include <cstdio>\n#include <cstdlib>\n#include <ctime>\n"
     "long stamp(std::time_t t) {\n    std::tm tm{};\n    if (localtime_r(&t, &tm) == nullptr) return 0;\n"
     "    return tm.tm_hour + std::chrono::system_clock::now().time_since_epoch().count();\n}\n"
     'int run() { return std::system("ls"); }  // <-\n'
     'std::FILE* keep(const char* p) { return std::fopen(p, "a"); }  // <-\n'
     "long seconds() { return std::time(nullptr); }  // <-\n",
     ["system", "fopen", "time"]),
]


# A call judged by its first argument where the code sets an allowed
# constant on one path and leaves the caller's value on another, each path
# joining just before the call: (what, module, file, code with the call
# marked "// <-", the name refused there). A plain conditional move
# likewise.
BRANCHES = "#include <sys/syscall.h>\n#include <time.h>\n#include <unistd.h>\nvoid note();\n"
ONE_PATH = [
    ("the log's descriptor, else the standard error", "app/src/logs/da", "da.cpp",
     BRANCHES + "long put(int log_fd, const char* b, unsigned long n) {\n    int fd = STDERR_FILENO;\n"
     "    if (log_fd >= 0) {\n        fd = log_fd;\n        note();\n    }\n"
     "    long r = write(fd, b, n);  // <-\n    return r < 0 ? 0 : r;\n}\n",
     r"write\(\?\)"),
    ("the caller's call number, else the thread's id", "core/session/db", "db.cpp",
     BRANCHES + "long call(long n, bool own) {\n    if (own) {\n        n = SYS_gettid;\n    } else {\n"
     "        note();\n    }\n    long r = syscall(n);  // <-\n    return r < 0 ? 0 : r;\n}\n",
     r"syscall\(\?\)"),
    ("the caller's clock, else the monotonic one", "app/src/owner/dc", "dc.cpp",
     BRANCHES + "long since(clockid_t given, bool wall) {\n    clockid_t c = CLOCK_MONOTONIC;\n"
     "    if (wall) {\n        c = given;\n        note();\n    }\n    timespec t{};\n"
     "    clock_gettime(c, &t);  // <-\n    return t.tv_sec;\n}\n",
     r"clock_gettime\(\?\)"),
    ("the log's descriptor on a cold path, else the standard error", "capture/de", "de.cpp",
     "#include <unistd.h>\n[[gnu::cold]] void note();\n"
     "long put(int log_fd, const char* b, unsigned long n) {\n    int fd = STDERR_FILENO;\n"
     "    if (log_fd >= 0) [[unlikely]] {\n        fd = log_fd;\n        note();\n    }\n"
     "    long r = write(fd, b, n);  // <-\n    return r < 0 ? 0 : r;\n}\n",
     r"write\(\?\)"),
    ("the caller's descriptor by a case of a switch, else the standard error", "app/src/supervision/df", "df.cpp",
     BRANCHES.replace("void note();", "void note(int);")
     + "long put(int kind, int fd, const char* b, unsigned long n) {\n    switch (kind) {\n"
     "    case 0: note(10); break;\n    case 1: note(11); break;\n    case 2: note(12); break;\n"
     "    case 3: note(13); break;\n    case 4: fd = STDERR_FILENO; [[fallthrough]];\n"
     "    case 5: { long r = write(fd, b, n); return r < 0 ? 0 : r; }  // <-\n    default: break;\n    }\n"
     "    return 0;\n}\n",
     r"write\(\?\)"),
    ("the log's descriptor or the standard error by a conditional move", "capture/dd", "dd.cpp",
     BRANCHES + "long put(int fd, bool log, const char* b, unsigned long n) {\n"
     "    long r = write(log ? fd : STDERR_FILENO, b, n);  // <-\n    return r < 0 ? 0 : r;\n}\n",
     r"write\(\?\)"),
]

# The same calls with their constant on every path, a branch before it.
EVERY_PATH = [
    ("the standard error after a branch", "app/src/logs/ea", "ea.cpp",
     BRANCHES + "long put(bool first, const char* b, unsigned long n) {\n    if (first) note();\n"
     "    long r = write(STDERR_FILENO, b, n);\n    return r < 0 ? 0 : r;\n}\n"),
    ("the thread's id after a branch", "core/session/eb", "eb.cpp",
     BRANCHES + "long call(bool first) {\n    if (first) note();\n    long r = syscall(SYS_gettid);\n"
     "    return r < 0 ? 0 : r;\n}\n"),
    ("the monotonic clock in a loop", "app/src/owner/ec", "ec.cpp",
     BRANCHES + "long since(int times) {\n    timespec t{};\n    for (int i = 0; i < times; ++i) {\n"
     "        clock_gettime(CLOCK_MONOTONIC, &t);\n        if (t.tv_nsec & 1) note();\n    }\n"
     "    return t.tv_sec;\n}\n"),
]


# Unity batches whose first file's lines the line table gives as its own
# (no file named yet), which `addr2line` names the unity source: (what,
# module, its sources in order, the refusal's start or None where it
# passes).
FIRST_IN_BATCH = [
    ("the platform's clock resolution, first of its batch", "platform",
     [("linux/timer_resolution.cpp",
       "#include <time.h>\n\nnamespace {\n\nlong hundred_ns(clockid_t clock) {\n    timespec res{};\n"
       "    if (clock_getres(clock, &res) != 0) return 0;\n    return res.tv_nsec / 100;\n}\n\n}  // namespace\n\n"
       "long fine() { return hundred_ns(CLOCK_MONOTONIC); }\n"),
      ("linux/user_sid.cpp", "#include <unistd.h>\nlong user() { return getuid(); }\n")],
     None),
    ("a stream opened above the platform, first of its batch", "app/src/window/fa",
     [("first.cpp",
       "#include <cstdio>\n\nnamespace {\n\nstd::FILE* open_it(const char* p) {\n"
       '    return std::fopen(p, "r");  // <-\n}\n\n}  // namespace\n\n'
       "std::FILE* keep(const char* p) { return open_it(p); }\n"),
      ("second.cpp", "int second() { return 2; }\n")],
     "app/src/window/fa links fopen (app/src/window/fa/first.cpp:6)"),
]
# The asan preset's flags.
ASAN = ["-g1", "-O1", "-fsanitize=address,undefined", "-fno-omit-frame-pointer", "-fno-sanitize-recover=undefined"]


# The programs' own objects, compiled into no library: (what, module,
# target, file, code with a refused use marked "// <-", or none where it
# passes).
PROGRAMS = [
    ("a stream opened in the agent's main", "app/src", "halvern_app", "main.cpp",
     '#include <cstdio>\nint main(int, char** argv) {\n    std::FILE* f = std::fopen(argv[0], "r");  // <-\n'
     "    return f == nullptr;\n}\n"),
    ("a shell started in the helper's main", "game-helper", "halvern-game-helper", "main.cpp",
     '#include <cstdlib>\nint main() {\n    return std::system("ls");  // <-\n}\n'),
    ("a program's test of the same folder", "app/src", "halvern_app_process_tests",
     "start/startup/tests/app_exits_test.cpp",
     '#include <cstdio>\nint main(int, char** argv) { return std::fopen(argv[0], "r") == nullptr; }\n'),
    ("an object library of the platform's, linked into the programs", "platform/clock", "halvern_platform_clock",
     "resolution.cpp",
     "#include <time.h>\nlong fine() { timespec t{}; clock_getres(CLOCK_MONOTONIC, &t); return t.tv_nsec; }\n"),
]


def marked(code):
    return next(n for n, text in enumerate(code.splitlines(), 1) if text.endswith("// <-"))


def all_marked(code):
    return [n for n, text in enumerate(code.splitlines(), 1) if text.endswith("// <-")]


class Scratch:
    """A tree and a build folder with one library a module, as the build
    makes them: `build/MODULE/libNAME.a` with its object under
    `CMakeFiles/NAME.dir/`; the build folder inside the tree, as the
    presets put it, where `in_tree`."""

    def __init__(self, in_tree=False):
        self.dir = tempfile.TemporaryDirectory(prefix="halvern-links-")
        self.root = os.path.join(self.dir.name, "tree")
        self.build = os.path.join(self.root, "build", "asan") if in_tree else os.path.join(self.dir.name, "build")

    def program(self, module, target, name, code):
        """One object of a program (or of an object library), in its target's
        folder, in no library."""
        source = os.path.join(self.root, module, name)
        os.makedirs(os.path.dirname(source), exist_ok=True)
        with open(source, "w") as f:
            f.write(code)
        obj = os.path.join(self.build, module, "CMakeFiles", target + ".dir", name + ".o")
        os.makedirs(os.path.dirname(obj), exist_ok=True)
        subprocess.run([CXX, "-std=c++23", "-O2", "-g1", "-c", source, "-o", obj], check=True)

    def unity(self, module, sources, flags):
        """One library of `sources` ((name, code), in order) compiled as one
        unity batch, as the build compiles a module's sources."""
        target = "halvern_" + module.replace("/", "_")
        objects = os.path.join(self.build, module, "CMakeFiles", target + ".dir", "Unity")
        os.makedirs(objects, exist_ok=True)
        batch = "/* generated by CMake */\n\n"
        for name, code in sources:
            source = os.path.join(self.root, module, name)
            os.makedirs(os.path.dirname(source), exist_ok=True)
            with open(source, "w") as f:
                f.write(code)
            batch += f'#include "{source}"\n\n'
        unity = os.path.join(objects, "unity_0_cxx.cxx")
        with open(unity, "w") as f:
            f.write(batch)
        subprocess.run([CXX, "-std=c++23", "-c", unity, "-o", unity + ".o"] + flags, check=True, cwd=self.build)
        subprocess.run(["ar", "rcs", os.path.join(self.build, module, f"lib{target}.a"), unity + ".o"], check=True)

    def library(self, module, name, code, debug=True, flags=()):
        source = os.path.join(self.root, module, name)
        os.makedirs(os.path.dirname(source), exist_ok=True)
        with open(source, "w") as f:
            f.write(code)
        target = "halvern_" + module.replace("/", "_")
        objects = os.path.join(self.build, module, "CMakeFiles", target + ".dir")
        os.makedirs(objects, exist_ok=True)
        obj = os.path.join(objects, name + ".o")
        subprocess.run([CXX, "-std=c++23", "-O2", "-c", source, "-o", obj, *flags] + (["-g1"] if debug else []),
                       check=True)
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
        duties = [bare(d, **({"exceptions": {"base/thread.cpp": {"calls": ["getenv"], "why": "below the reader"}}}
                             if d["duty"] == "the environment" else {}))
                  for d in DUTIES]
        faults = check_links.link_faults(s.build, s.root, duties)
        # What each refusal says to use instead is the other test's: here
        # its module, line, duty and places.
        said = {d["duty"]: f"{', '.join(d['places'])}: " for d in duties}
        for duty, module, name, code, _ in PLANTS:
            line = next(n for n, text in enumerate(code.splitlines(), 1) if text.endswith("// <-"))
            mine = [f for f in faults
                    if f.startswith(f"{module} links ") and f"({module}/{name}:{line}): {duty} belongs in {said[duty]}" in f]
            self.assertEqual(len(mine), 1, f"{duty} in {module}: {faults}")
        self.assertEqual(len(faults), len(PLANTS), faults)
        # Those the text rows miss pass the layering check.
        missed = {f"{m}/{n}" for _, m, n, _, miss in PLANTS if miss}
        texts = check_links.check_layers.text_copies(s.root, [bare(d) for d in DUTIES])[0]
        self.assertEqual([f for f in texts if f.split(":")[0] in missed], [])

    def test_each_call_of_the_system_above_the_platform_is_refused_with_what_to_use_instead(self):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        jobs = [(m, f, c) for _, m, f, c, _, _, _ in CLOSED] + [(m, f, c) for _, m, f, c in COMPUTES]
        with ThreadPoolExecutor(max_workers=4) as pool:
            list(pool.map(lambda j: s.library(*j), jobs))
        faults = check_links.link_faults(s.build, s.root, [bare(d) for d in DUTIES])
        for what, module, name, code, symbols, duty, instead in CLOSED:
            with self.subTest(what):
                mine = [f for f in faults if f.startswith(f"{module} links ")]
                at = [f for f in mine if f"({module}/{name}:{marked(code)}): " in f]
                for symbol in symbols:
                    self.assertTrue(any(re.match(rf"{re.escape(module)} links {symbol} \(", f) for f in at),
                                    f"{symbol}: {mine}")
                for f in mine:
                    self.assertIn(f": {duty} belongs in ", f)
                    self.assertIn(instead, f)
        for what, module, _, _ in COMPUTES:
            with self.subTest(what):
                self.assertEqual([f for f in faults if f.startswith(f"{module} links ")], [])
        modules = {m for _, m, _, _, _, _, _ in CLOSED}
        self.assertEqual([f for f in faults if f.split(" links ")[0] not in modules], [])

    def test_an_exception_keeps_its_calls_and_no_other_of_its_file(self):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        planted = {f"{m}/{n}" for _, m, n, _, _ in EXCEPTED_FILES}
        for _, module, name, code, _ in EXCEPTED_FILES:
            s.library(module, name, code)
        # The tree's own entries for these files, and no other.
        duties = [bare(d, exceptions={p: e for p, e in d["exceptions"].items() if p in planted}) for d in DUTIES]
        faults = check_links.link_faults(s.build, s.root, duties)
        expected = []
        for _, module, name, code, symbols in EXCEPTED_FILES:
            expected += [f"{module} links {symbol} ({module}/{name}:{line})"
                         for symbol, line in zip(symbols, all_marked(code))]
        self.assertEqual(sorted(f.split("): ")[0] + ")" for f in faults), sorted(expected), faults)

    def test_a_first_argument_is_read_only_where_every_path_sets_it(self):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        jobs = [(m, n, c) for _, m, n, c, _ in ONE_PATH] + [(m, n, c) for _, m, n, c in EVERY_PATH]
        with ThreadPoolExecutor(max_workers=4) as pool:
            list(pool.map(lambda j: s.library(*j), jobs))
        faults = check_links.link_faults(s.build, s.root, [bare(d) for d in DUTIES])
        for what, module, name, code, symbol in ONE_PATH:
            with self.subTest(what):
                mine = [f for f in faults if f.startswith(f"{module} links ")]
                self.assertEqual(len(mine), 1, faults)
                self.assertRegex(mine[0], rf"^{re.escape(module)} links {symbol} \({module}/{name}:{marked(code)}\): ")
        for what, module, _, _ in EVERY_PATH:
            with self.subTest(what):
                self.assertEqual([f for f in faults if f.startswith(f"{module} links ")], [])
        self.assertEqual(len(faults), len(ONE_PATH), faults)

    def test_a_constant_is_lost_to_what_the_compiler_seldom_writes_before_a_call(self):
        # Shapes a small plant cannot be relied on to compile to, as objdump
        # writes them: the constant set at 0x10, the call at 0x20 (its field
        # at 0x21); (what, the lines between them, the lines after the call,
        # the constant read).
        head = "0000000000000000 <f>:\n   0:\tpush   %rbx\n  10:\tmov    $0x1,%edi\n"
        call = "  20:\tcall   25 <f+0x25>\n\t\t\t21: R_X86_64_PLT32\tclock_gettime-0x4\n  25:\tret\n"
        cases = [
            ("the constant alone", "", "", 1),
            ("the register popped", "  15:\tpop    %rdi\n", "", None),
            ("the register exchanged", "  15:\txchg   %eax,%edi\n", "", None),
            ("a string instruction's register moved on", "  15:\trep stos %rax,%es:(%rdi)\n", "", None),
            ("the register read and kept", "  15:\tmov    %edi,0xc(%rsp)\n  18:\tcmp    $0x3,%edi\n", "", 1),
            ("a jump through a register, which leaves the function", "", "  30:\tjmp    *%rax\n", 1),
            ("a jump of another function's to the call", "",
             "0000000000000030 <g>:\n  30:\tjmp    20 <f+0x20>\n", None),
            ("a jump the linker fills, which lands elsewhere",
             "  15:\tjne    1b <f+0x1b>\n\t\t\t17: R_X86_64_PC32\t.text.unlikely-0x4\n  1b:\tnop\n", "", 1),
        ]
        for what, between, after, value in cases:
            with self.subTest(what):
                code = check_links.disassembly(head + between + call + after)
                self.assertEqual(check_links.first_argument(code, 0x21), value)

    def test_the_programs_own_objects_are_read_like_a_modules(self):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        for _, module, target, name, code in PROGRAMS:
            s.program(module, target, name, code)
        faults = check_links.link_faults(s.build, s.root, [bare(d) for d in DUTIES])
        expected = {"a stream opened in the agent's main": "app/src links fopen (app/src/main.cpp:3): "
                                                            "a call of the system belongs in platform/, base/: "
                                                            + "reach files and folders through the file layer",
                    "a shell started in the helper's main": "game-helper links system (game-helper/main.cpp:3): a "
                                                             "call of the system belongs in platform/, base/: start, "
                                                             "watch and end a process"}
        for what, *_ in PROGRAMS:
            with self.subTest(what):
                mine = [f for f in faults if what in expected and f.startswith(expected[what])]
                self.assertEqual(len(mine), 1 if what in expected else 0, faults)
        self.assertEqual(len(faults), len(expected), faults)

    def test_a_use_in_a_unity_batch_is_placed_in_the_file_it_came_from_in_every_build(self):
        for build, flags in (("the asan build", ASAN), ("the default build", ["-O2", "-g1"])):
            with self.subTest(build):
                s = Scratch(in_tree=True)
                self.addCleanup(s.dir.cleanup)
                for _, module, sources, _ in FIRST_IN_BATCH:
                    s.unity(module, sources, flags)
                # The fixture holds what it is for: the line table names the
                # unity source itself.
                obj = os.path.join(s.build, "platform/CMakeFiles/halvern_platform.dir/Unity/unity_0_cxx.cxx.o")
                placed = check_links.relocations(obj, {"clock_getres"})
                lines = check_links.source_lines(obj, [(sec, off) for sec, off, _ in placed])
                self.assertTrue(lines[placed[0][:2]][0].split(":")[0].endswith("Unity/unity_0_cxx.cxx"), lines)
                faults = check_links.link_faults(s.build, s.root, [bare(d) for d in DUTIES])
                self.assertEqual(sorted(f.split(": ")[0] for f in faults),
                                 sorted(r for _, _, _, r in FIRST_IN_BATCH if r), faults)

    def test_a_use_in_a_source_the_build_made_is_its_modules(self):
        s = Scratch(in_tree=True)
        self.addCleanup(s.dir.cleanup)
        code = '#include <cstdio>\nstd::FILE* open_it(const char* p) { return std::fopen(p, "r"); }\n'
        for module in ("platform", "app/ui"):
            target = "halvern_" + module.replace("/", "_")
            source = os.path.join(s.build, module, "generated.cpp")
            objects = os.path.join(s.build, module, "CMakeFiles", target + ".dir")
            os.makedirs(objects)
            with open(source, "w") as f:
                f.write(code)
            subprocess.run([CXX, "-std=c++23", "-O2", "-g1", "-c", source, "-o", os.path.join(objects, "generated.cpp.o")],
                           check=True)
            subprocess.run(["ar", "rcs", os.path.join(s.build, module, f"lib{target}.a"),
                            os.path.join(objects, "generated.cpp.o")], check=True)
        faults = check_links.link_faults(s.build, s.root, [bare(d) for d in DUTIES])
        self.assertEqual([f.split(": ")[0] for f in faults], ["app/ui links fopen (its own code)"], faults)

    def test_each_library_call_that_opens_files_sockets_or_processes_is_refused_with_what_to_use_instead(self):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        # transport/ keeps Asio's sockets.
        asio = next(row for row in LIBRARIES if row[1] == "app/src/ground/gg")
        jobs = [row[1:4] for row in LIBRARIES] + [("transport/gj", "gj.cpp", asio[3])]
        with ThreadPoolExecutor(max_workers=4) as pool:
            list(pool.map(lambda job: s.library(*job, flags=ASIO.split()), jobs))
        faults = check_links.link_faults(s.build, s.root, [bare(d) for d in DUTIES])
        for what, module, name, code, symbols, duty, instead in LIBRARIES:
            with self.subTest(what):
                mine = [f for f in faults if f.startswith(f"{module} links ")]
                lines = all_marked(code)
                for line in lines:
                    self.assertTrue(any(f" ({module}/{name}:{line}): " in f for f in mine), f"line {line}: {mine}")
                # A library's own code that no line of the file brought in (a
                # service's table) is put to the file as a whole.
                for f in mine:
                    self.assertRegex(f, rf"^{re.escape(module)} links (?:{symbols}) \((?:{re.escape(module)}/{name}:"
                                        rf"(?:{'|'.join(map(str, lines))})|one of {re.escape(module)}/{name})\): "
                                        rf"{duty} belongs in .*{re.escape(instead)}")
        modules = {row[1] for row in LIBRARIES}
        self.assertEqual([f for f in faults if f.split(" links ")[0] not in modules], [])

    def test_a_refusal_in_a_long_named_instantiation_is_placed_beside_the_others(self):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        module, name, code = LONG_NAMED
        s.library(module, name, code)
        s.library("core/state/n", "n.cpp", CLOSED[0][3])
        # The fixture holds what it is for: readelf's header cuts the name.
        obj = os.path.join(s.build, module, "CMakeFiles", "halvern_" + module.replace("/", "_") + ".dir", name + ".o")
        with open(obj, "rb") as f:
            full = max((sec["name"] for sec in check_links.elf_sections(f.read())), key=len)
        shown = re.findall(r"Relocation section '\.rela(\S+)'", check_links.run(["readelf", "-rW", obj]))
        self.assertNotIn(full, shown)
        faults = check_links.link_faults(s.build, s.root, [bare(d) for d in DUTIES])
        self.assertEqual(sorted(f.split(": a call")[0] for f in faults),
                         [f"app/src/owner/ca links fopen ({module}/{name}:{marked(code)})",
                          f"core/state/n links fopen (core/state/n/n.cpp:{marked(CLOSED[0][3])})"])

    def test_a_use_the_line_table_cannot_place_is_put_to_its_objects_sources(self):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        s.library("core/state/n", "n.cpp", CLOSED[0][3])
        obj = os.path.join(s.build, "core/state/n/CMakeFiles/halvern_core_state_n.dir/n.cpp.o")
        self.assertEqual(check_links.source_lines(obj, [(".text.no_such_section", 0)]), {})

    def test_a_use_without_a_line_is_put_to_its_objects_source(self):
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        s.library("app/src/owner/a", "a.cpp", "#include <cstdlib>\nconst char* home() { return getenv(\"HOME\"); }\n",
                  debug=False)
        s.library("platform/linux", "env.cpp", "#include <cstdlib>\nconst char* get() { return getenv(\"HOME\"); }\n",
                  debug=False)
        faults = check_links.link_faults(s.build, s.root, [bare(d) for d in DUTIES if d["duty"] == "the environment"])
        self.assertEqual(len(faults), 1, faults)
        self.assertTrue(faults[0].startswith("app/src/owner/a links getenv (one of app/src/owner/a/a.cpp): "), faults)

    def test_a_named_exception_that_keeps_no_call_its_file_links_is_refused(self):
        reads = "#include <cstdlib>\nconst char* stack() { return std::getenv(\"X\"); }\n"
        cases = [
            # (what, file, code, exception, the fault)
            ("a file that links none of the calls its exception keeps", "thread.cpp", "int stack() { return 0; }\n",
             {"calls": ["getenv"], "why": "below the reader"},
             "keeping getenv but holds no copy, in its text or in what it links"),
            ("a call kept beside one the file no longer links", "quote.cpp", reads,
             {"calls": ["getenv", "secure_getenv"], "why": "below the reader"},
             "keeping secure_getenv but holds no copy, in its text or in what it links"),
            # which keeps none: the call there is refused as anywhere else
            ("an exception that names no call it keeps", "random.cpp", reads, "below the reader",
             "without the calls it keeps"),
        ]
        s = Scratch()
        self.addCleanup(s.dir.cleanup)
        for _, name, code, _, _ in cases:
            s.library("base", name, code)
        # Read in the text too, as the whole-record writer's row is: a copy
        # of one call there holds no other call the file has stopped making.
        duties = [{"duty": "the environment", "symbols": [r"getenv", r"secure_getenv"], "pattern": r"\bgetenv\s*\(",
                   "places": ["platform/linux/env.cpp"], "instead": "…",
                   "exceptions": {f"base/{name}": e for _, name, _, e, _ in cases}}]
        faults = check_links.link_faults(s.build, s.root, duties)
        for what, name, _, _, fault in cases:
            with self.subTest(what):
                self.assertIn(f"duties: base/{name} is named an exception for the environment {fault}", faults)
        self.assertTrue(any(f.startswith("base links getenv (base/random.cpp:2): ") for f in faults), faults)
        self.assertEqual(len(faults), len(cases) + 1, faults)

    def test_the_system_rows_take_no_new_exception(self):
        # A call the platform lacks is given to it: these files, and these
        # calls of each, may only leave.
        stream = check_links.check_layers.CXX_FILE_STREAM
        asio = check_links.check_layers.ASIO_SOCKETS
        allowed = {
            "a call of the system": {
                "app/src/helper/game_helper/setup/install_files.cpp": {
                    "open", "openat", "read", "close", "fstat", "fstatat", "stat", "fchmod", "mkdir", "mkdirat",
                    "unlinkat", "fdopendir", "dirfd", "readdir", "closedir", "getuid"},
                "app/src/helper/game_helper/setup/action.cpp": {"open", "fcntl", "fstat", "close", "getuid"},
                "app/src/updater/staged_file/staged_file.cpp": {
                    "open", "read", r"write\(\?\)", "close", "fchmod", "mkdir", "unlink", "rmdir"},
                "app/src/start/startup/test_commands.cpp": {"unlink", "umask", "close"},
                "tools/devbackend/beast_impl.cpp": {
                    "open", "read", r"write\(\?\)", "lseek", "fstat", "posix_fadvise", "close", "fopen", "fread",
                    "fseek", "ftell", "ferror", "fclose"},
                "transport/shaper/control.cpp": {"unlink", "umask", "pipe2"},
                "transport/signaling/ws/asio_ssl_impl.cpp": {
                    "BIO_new_file", "SSL_CTX_use_certificate_file", "SSL_CTX_use_certificate_chain_file",
                    "SSL_CTX_use_PrivateKey_file", "SSL_CTX_load_verify_locations",
                    "SSL_CTX_set_default_verify_paths"},
                "transport/signaling/ws/connect.cpp": {"SSL_CTX_set_default_verify_paths"},
                "app/src/logs/log_file/log_time.cpp": {"localtime_r"},
                "app/src/supervision/stall_stack/images.cpp": {"dl_iterate_phdr"},
                "encode/h264_encoder.cpp": {"sched_getaffinity"},
                "tools/devbackend/agent_server.cpp": {stream},
                "tools/devbackend/update_server.cpp": {stream},
                "tools/devbackend/pairing_store.cpp": {stream},
                "tools/devbackend/report_desk.cpp": {
                    stream, "std::filesystem::create_directories", "std::filesystem::remove"},
                "tools/devbackend/viewer_server.cpp": {stream},
                "tools/devbackend/program/main.cpp": {stream, "signal"},
                "tools/sim-msiexec/main.cpp": {
                    stream, "open", r"write\(\?\)", "close", "std::filesystem::create_directory",
                    "std::filesystem::status"},
                "tools/sim-msiexec/script.cpp": {stream},
                "app/ui/tools/asset_table.cpp": {
                    stream, r"std::filesystem::(?:__cxx11::)?recursive_directory_iterator::.+",
                    "std::filesystem::status", "std::filesystem::relative", "std::filesystem::file_size"},
            },
            "a socket": {
                "app/src/start/startup/test_commands.cpp": {"socket", "listen", "accept4", "recv", "send"},
                "tools/devbackend/loopback_server.cpp": {"setsockopt", asio},
                "tools/devbackend/agent_server.cpp": {asio},
                "tools/devbackend/viewer_server.cpp": {asio},
                "tools/devbackend/update_server.cpp": {asio},
                "tools/devbackend/report_serve.cpp": {asio},
                "tools/devbackend/port_taken.hpp": {asio},
            },
            "a library loaded at run time": {"media/dtls/detail/openssl_time.cpp": {"dlsym"}},
        }
        for d in DUTIES:
            if d["duty"] in allowed:
                self.assertLessEqual(set(d["exceptions"]), set(allowed[d["duty"]]), d["duty"])
                for path, e in d["exceptions"].items():
                    self.assertLessEqual(set(e["calls"]), allowed[d["duty"]][path], f"{d['duty']}: {path}")
        self.assertEqual({d["duty"] for d in DUTIES} & set(allowed), set(allowed))

    def test_the_build_passes(self):
        build = os.environ.get("HALVERN_BUILD_DIR")
        if not build:
            self.skipTest("HALVERN_BUILD_DIR names no build")
        self.assertEqual(check_links.link_faults(build, os.path.join(HERE, "..", "..")), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
