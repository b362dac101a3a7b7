// The process's entry with the real system behind it.

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include "base/thread.hpp"
#include "game-helper/startup/helper_run.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/helper_process.hpp"
#include "platform/named_event.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"

namespace halvern::game_helper {

namespace {

// An internal fault anywhere ends the process with 101.
constexpr int kInternalFault = 101;

}  // namespace

int helper_main(int argc, char** argv) {
    (void)argv;
    // Anything beyond the program's own path, an empty argument included:
    // nothing is logged and no file is touched.
    if (argc >= 2) return 2;
    std::set_terminate([] { std::_Exit(kInternalFault); });
    (void)base::set_panic_hook([](const base::PanicInfo&) { std::_Exit(kInternalFault); });
    try {
        HelperEnvironment env;
        env.own_path = [] { return platform::this_program_path(); };
        env.process = platform::linux_helper_process();
        env.files = &platform::real_files();
        env.clock = &base::system_clock();
        env.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
        env.runtime_dir = platform::instance_dir();
        if (env.runtime_dir) env.events = platform::file_named_events(*env.runtime_dir);
        env.processes = platform::linux_process_table();
        env.pid = static_cast<std::uint32_t>(::getpid());
        return static_cast<int>(helper_run(env));
    } catch (...) {
        return kInternalFault;
    }
}

}  // namespace halvern::game_helper
