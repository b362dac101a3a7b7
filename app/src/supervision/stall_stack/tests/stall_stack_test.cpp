// The main thread's stack by signal: a thread blocked in a known function
// shows it among the return addresses (resolved with addr2line), a thread
// that blocks the signal is not taken and the next capture still works;
// the near-call forms as a byte table; the image names.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/src/supervision/stall_stack/capture.hpp"
#include "app/src/supervision/stall_stack/images.hpp"
#include "app/src/supervision/stall_stack/near_call.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::stall_stack::probe {

// Where the watched thread hangs: a read of a pipe nobody writes to until
// the test lets it go.
__attribute__((noinline)) void hang_in_known_function(int fd) {
    char byte = 0;
    while (::read(fd, &byte, 1) < 0) {
    }
    asm volatile("" ::: "memory");  // keeps the frame a frame
}

}  // namespace halvern::app::stall_stack::probe

namespace halvern::app::stall_stack {
namespace {

using namespace std::chrono_literals;

char thread_state(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Waits (bounded) until the thread sleeps in the kernel.
bool wait_sleeping(pid_t tid) {
    for (int i = 0; i < 30000; ++i) {
        if (thread_state(tid) == 'S') return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return out;
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
    return out;
}

std::string own_exe() {
    std::array<char, 4096> buf{};
    auto n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A thread noted as the main one, hanging in the known function; `block`
// blocks the stack signal first.
struct Hung {
    explicit Hung(bool block) {
        if (::pipe(fds) != 0) std::abort();
        thread = std::thread([this, block] {
            if (block) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, capture_signal());
                pthread_sigmask(SIG_BLOCK, &set, nullptr);
            }
            note_main_thread();
            tid = static_cast<pid_t>(::gettid());
            probe::hang_in_known_function(fds[0]);
            probe::hang_in_known_function(fds[0]);  // a second hang, signal unblocked
        });
        while (tid.load() == 0) std::this_thread::yield();
        EXPECT_TRUE(wait_sleeping(tid));
    }
    void release() { (void)!::write(fds[1], "x", 1); }
    ~Hung() {
        release();
        release();
        thread.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2]{};
    std::atomic<pid_t> tid{0};
    std::thread thread;
};

bool resolves_to_known_function(const std::string& stack) {
    const std::string exe = own_exe();
    const std::string name = sanitise_module_name(exe);
    std::istringstream words(stack);
    std::string word;
    int found = 0;
    while (words >> word) {
        if (word.rfind(name + "+", 0) != 0) continue;
        std::string out = run("addr2line -C -f -e '" + exe + "' " + word.substr(name.size() + 1));
        if (out.find("hang_in_known_function") != std::string::npos) ++found;
    }
    return found == 1;
}

TEST(StallStack, AThreadHungInAKnownFunctionShowsItOnceAmongItsReturnAddresses) {
    log::ScopedCapture cap(log::Level::Trace);
    Hung hung(false);
    auto buffers = std::make_unique<CaptureBuffers>();
    capture_main_stack(static_cast<std::uint32_t>(hung.tid.load()), 31000, *buffers);
    auto lines = cap->find("halvern_app_lib::system", "stall watch: main thread stack");
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    EXPECT_EQ(line.field_text("silent_ms"), "31000");
    EXPECT_GT(std::stoull(line.field_text("copied_bytes")), 0u);
    EXPECT_LE(std::stoull(line.field_text("copied_bytes")), kStackBytes);
    EXPECT_LE(std::stoull(line.field_text("candidates")), kMaxCandidates);
    EXPECT_NE(line.field_text("rip"), "?");  // inside the C library's read
    EXPECT_TRUE(resolves_to_known_function(line.field_text("stack"))) << line.field_text("stack");
}

TEST(StallStack, ABlockedSignalIsNotTakenWithinTheBoundAndTheNextCaptureWorks) {
    log::ScopedCapture cap(log::Level::Trace);
    Hung hung(true);
    auto buffers = std::make_unique<CaptureBuffers>();
    capture_main_stack(static_cast<std::uint32_t>(hung.tid.load()), 30000, *buffers);
    auto refused = cap->containing("stall watch: main thread stack not taken: its handler did not run within 1000 ms");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, log::Level::Warn);
    EXPECT_TRUE(cap->find("halvern_app_lib::system", "stall watch: main thread stack").empty());

    // A thread that takes the signal is noted next: the watch, disarmed on
    // its time-out, takes its stack.
    Hung again(false);
    capture_main_stack(static_cast<std::uint32_t>(again.tid.load()), 32000, *buffers);
    auto lines = cap->find("halvern_app_lib::system", "stall watch: main thread stack");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(resolves_to_known_function(lines[0].field_text("stack")));
}

TEST(StallStack, ReasonsBeforeAnySignal) {
    log::ScopedCapture cap(log::Level::Trace);
    auto buffers = std::make_unique<CaptureBuffers>();
    capture_main_stack(0, 30000, *buffers);
    EXPECT_EQ(cap->count("stall watch: main thread stack not taken: which thread it is was not noted"), 1u);
    capture_main_stack(static_cast<std::uint32_t>(::gettid()), 30000, *buffers);
    EXPECT_EQ(cap->count("stall watch: main thread stack not taken: a thread cannot copy its own stack this way"), 1u);
    capture_main_stack(0x7ffffff0u, 30000, *buffers);  // no such noted thread
    EXPECT_EQ(cap->containing("not taken: thread 2147483632 not opened").size(), 1u);
}

TEST(StallStack, NearCallForms) {
    struct Row {
        const char* name;
        std::array<std::uint8_t, 7> before;
        bool call;
    };
    for (const Row& r : {
             Row{"E8 rel32", {0x90, 0x90, 0xE8, 1, 2, 3, 4}, true},
             Row{"FF D0 call rax", {0, 0, 0, 0, 0, 0xFF, 0xD0}, true},
             Row{"FF 10 call [rax]", {0, 0, 0, 0, 0, 0xFF, 0x10}, true},
             Row{"FF 14 is a SIB form, not 2 bytes", {0, 0, 0, 0, 0, 0xFF, 0x14}, false},
             Row{"FF 15 is RIP-relative, not 2 bytes", {0, 0, 0, 0, 0, 0xFF, 0x15}, false},
             Row{"FF 50 08 call [rax+8]", {0, 0, 0, 0, 0xFF, 0x50, 0x08}, true},
             Row{"FF 14 24 call [rsp]", {0, 0, 0, 0, 0xFF, 0x14, 0x24}, true},
             Row{"FF 54 24 08 call [rsp+8]", {0, 0, 0, 0xFF, 0x54, 0x24, 0x08}, true},
             Row{"FF 90 disp32", {0, 0xFF, 0x90, 1, 2, 3, 4}, true},
             Row{"FF 15 rip-relative", {0, 0xFF, 0x15, 1, 2, 3, 4}, true},
             Row{"FF 94 24 disp32", {0xFF, 0x94, 0x24, 1, 2, 3, 4}, true},
             Row{"FF 14 25 disp32", {0xFF, 0x14, 0x25, 1, 2, 3, 4}, true},
             Row{"FF E0 is a jump", {0, 0, 0, 0, 0, 0xFF, 0xE0}, false},
             Row{"FF 18 is a far call", {0, 0, 0, 0, 0, 0xFF, 0x18}, false},
             Row{"FF 60 08 is a jump", {0, 0, 0, 0, 0xFF, 0x60, 0x08}, false},
             Row{"FF 94 is 7 bytes, not 6", {0, 0xFF, 0x94, 1, 2, 3, 4}, false},
             Row{"E8 one byte off", {0x90, 0xE8, 0, 1, 2, 3, 4}, false},
             Row{"nothing", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, false},
         }) {
        EXPECT_EQ(ends_in_near_call(r.before), r.call) << r.name;
    }
}

TEST(StallStack, ImageNamesAreSanitisedAndWordsOutsideCodeHaveNoText) {
    EXPECT_EQ(sanitise_module_name("/usr/lib/libc.so.6"), "libc.so.6");
    EXPECT_EQ(sanitise_module_name("/opt/my app/ünï+x"), "__n__+x");  // two bytes each
    EXPECT_EQ(sanitise_module_name("a b"), "a_b");
    EXPECT_EQ(sanitise_module_name(""), "?");
    EXPECT_EQ(sanitise_module_name(std::string(80, 'x')), std::string(64, 'x'));
    ModuleNames images = loaded_images();
    int local = 0;
    EXPECT_FALSE(describe_address(images, reinterpret_cast<std::uintptr_t>(&local)));
    auto text = describe_address(images, reinterpret_cast<std::uintptr_t>(&probe::hang_in_known_function) + 1);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text.rfind(sanitise_module_name(own_exe()) + "+0x", 0), 0u);
}

}  // namespace
}  // namespace halvern::app::stall_stack
