#pragma once
// A scripted desktop, a live Allow signal and a log in a temporary folder
// on a manual clock, for the steps that act on the game.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/time.hpp"
#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/desktop_access.hpp"
#include "game-helper/supervisor/helper_context.hpp"
#include "game-helper/supervisor/supervisor.hpp"
#include "platform/named_event.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::game_helper::testing {

inline platform::SimDesktopWindow sim_window(platform::WindowId id, std::uint32_t pid, const char* cls) {
    platform::SimDesktopWindow w;
    w.id = id;
    w.owner = {pid, pid};
    w.cls = cls;
    return w;
}

struct DesktopFixture {
    platform::TempDir scratch{"helper-desk"};
    std::filesystem::path dir = scratch.path();
    base::ManualClock clock;
    HelperLog log;
    std::shared_ptr<platform::SimHelperDesktop> desktop = std::make_shared<platform::SimHelperDesktop>();
    std::shared_ptr<platform::SimNamedEvents> events = std::make_shared<platform::SimNamedEvents>();
    std::unique_ptr<platform::NamedEvent> allow;
    HelperContext context;
    SupervisorState state;
    Instant t0;

    DesktopFixture() {
        log = helper_log_file(dir);
        log.clock = &clock;
        allow = std::move(events->create(kAllowEventName).value().event);
        (void)allow->set(true);
        use_allow_signal_source(events);
        use_helper_desktop(desktop);
        Record record;
        record.launch_exe = "C:\\Games\\Foo\\launcher.exe";
        record.window_exe = "C:\\Games\\Foo\\foo.exe";
        record.window_class = "FooWindow";
        t0 = clock.now();
        state = new_supervisor_state(record, t0);
        state.allowed = true;
        context.session_id = 1;
    }
    ~DesktopFixture() {
        use_helper_desktop(nullptr);
        use_allow_signal_source(nullptr);
    }
    Instant at(int seconds) const { return t0 + std::chrono::seconds(seconds); }
    void signal_off() { (void)allow->set(false); }
    std::string log_text() const {
        std::ifstream in(log.path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool logged(std::string_view text) const { return log_text().find(text) != std::string::npos; }
};

}  // namespace halvern::game_helper::testing
