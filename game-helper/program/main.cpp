// The game helper as this build carries it: it launches nothing. It writes
// `state.json` (idle) every second into its writing folder (`user` when the
// set-up made one, else its own folder) and one line to `helper.log` at its
// start, and runs until it is told to stop.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <thread>

#include "game-helper/record/filetime.hpp"
#include "game-helper/record/log_file.hpp"
#include "game-helper/record/record.hpp"

namespace {

namespace gh = halvern::game_helper;

volatile std::sig_atomic_t stop = 0;

std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int, char** argv) {
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv[0], ec);
    auto folder = exe.parent_path();
    auto writes = std::filesystem::is_directory(folder / "user", ec) ? folder / "user" : folder;

    auto started = now_ms();
    (void)gh::append_log_line(gh::helper_log_file(writes),
                              gh::log_line_text(gh::filetime_from_unix_ms(static_cast<std::int64_t>(started)), "INFO",
                                                "helper", "started; this build's helper launches nothing"));
    gh::StateFile state;
    state.state = gh::HelperState::Idle;
    state.reason = "this build's helper launches nothing";
    state.since_ms = started;
    state.pid = static_cast<std::uint32_t>(::getpid());
    while (!stop) {
        state.updated_ms = now_ms();
        (void)gh::write_state_file(writes, state);
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
