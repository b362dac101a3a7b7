#pragma once
// A supervisor on a manual clock, its log in a temporary folder, a scripted
// process list and fake seams that note what the tick asked of them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/supervisor.hpp"
#include "platform/named_event.hpp"
#include "platform/process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::game_helper::testing {

inline Record game_record() {
    Record r;
    r.helper_sha256 = std::string(64, 'a');
    r.sid = "S-1-5-21-1-2-3-1001";
    r.launch_exe = "C:\\Games\\Launcher.exe";
    r.window_exe = "C:\\Games\\Game.exe";
    r.window_class = "GameWnd";
    r.run_level = RunLevel::Lua;
    return r;
}

struct Rig {
    platform::TempDir dir;
    halvern::base::ManualClock clock;
    HelperLog log;
    SupervisorState state;
    HelperContext context;
    std::shared_ptr<platform::SimProcessTable> table = std::make_shared<platform::SimProcessTable>();
    std::shared_ptr<platform::SimNamedEvents> events = std::make_shared<platform::SimNamedEvents>();
    std::unique_ptr<platform::NamedEvent> allow;
    // pid -> image path; a pid missing here is access denied.
    std::map<std::uint32_t, std::string> images;
    std::vector<std::string> launches;  // the reasons launch_game was given

    Rig() : log(helper_log_file(dir.path())), state(new_supervisor_state(game_record(), clock.now())) {
        log.clock = &clock;
        table->lists = {{}};
        context.processes = table;
        context.session_id = 1;
        auto& s = context.seams;
        s.process_session_id = [](std::uint32_t) -> std::expected<std::uint32_t, WindowsError> { return 1u; };
        s.process_image_path = [this](std::uint32_t pid) -> std::expected<std::string, WindowsError> {
            if (auto it = images.find(pid); it != images.end()) return it->second;
            return std::unexpected(WindowsError{kEAccessDenied, "Access is denied. (0x80070005)"});
        };
        s.foreground_window = [] { return WindowHandle{0}; };
        s.find_game_window = [](const Record&, const std::vector<std::uint32_t>&,
                                WindowHandle) -> std::expected<GameWindowSearch, WindowsError> {
            return GameWindowSearch{};
        };
        s.classify_front = [](const std::vector<std::uint32_t>&) -> FrontKind { return FrontNone{}; };
        s.launch_game = [this](SupervisorState& st, Instant now, std::string_view why, HelperContext&,
                               HelperLog& l) {
            st.next_launch_logged = false;
            if (!recheck_allow_signal(st, now, fmt::format("launching {} ({})", st.record.launch_exe, why), l)) return;
            st.last_launch_at = now;
            launches.emplace_back(why);
        };
        // The tick's own logic is what these tests look at: the actions on
        // the game do the least (their own tests drive them on a scripted
        // desktop).
        s.follow_game_lifetime = [](SupervisorState& st, Instant, bool runs, const TickSnapshot&, HelperLog&) {
            st.game_maybe_running = runs;
        };
        s.note_window_up = [](SupervisorState&, Instant, const TickSnapshot&, HelperLog&) {};
        s.watch_lost_window = [](SupervisorState&, Instant, const TickSnapshot&, HelperContext&, HelperLog&) {};
        s.run_focus_step = [](SupervisorState&, Instant, const TickSnapshot&, HelperContext&, HelperLog&) {};
        s.place_below_front = [](SupervisorState&, Instant, std::string_view, std::uint32_t, HelperLog&) {};
        s.stand_down_signal_off = [](SupervisorState& st, Instant now, std::uint32_t, HelperLog& l) {
            set_state(st, now, StateKind::Idle, "not allowed by the app: nothing is done", l);
        };
        allow = std::move(events->create(kAllowEventName)->event);
        use_allow_signal_source(events);
    }
    ~Rig() { use_allow_signal_source(nullptr); }

    // The processes running now, by name.
    void run_processes(std::vector<platform::ProcessEntry> entries) { table->lists = {std::move(entries)}; }

    // One pass with the Allow event as `on` at its read and at any re-read.
    void pass(bool on, base::Duration after = std::chrono::milliseconds(500)) {
        clock.advance(after);
        (void)allow->set(on);
        supervisor_step(state, clock.now(), read_allow_signal(), context, log);
    }

    // The log since the last call.
    std::string take_log() {
        auto path = dir.path() / "helper.log";
        if (!std::filesystem::exists(path)) return {};
        auto text = platform::read_text(path);
        std::filesystem::remove(path);
        return text;
    }
};

inline std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace halvern::game_helper::testing
