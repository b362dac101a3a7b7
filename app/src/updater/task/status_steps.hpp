#pragma once
// The writing side of the window's status: a phase change (nothing sent
// when the phase shown is the same), a download's percent (at most one
// every 100 ms unless it reaches 100), and the record built and sent as
// "update-status".

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/src/updater/task/loop_record.hpp"

namespace halvern::app::updater::task {

inline constexpr std::chrono::milliseconds kProgressEvery{100};

// True when the phase changed and the change was published.
bool set_update_status(UpdateLoop& loop, UpdatePhase next, std::string_view why);
// Builds the window's record from the shared one and sends it.
void publish_update_status(UpdateLoop& loop);

// The throttle of one download and the count of progress updates sent.
struct ProgressThrottle {
    std::optional<std::uint8_t> last_percent;
    base::Instant last_at{};
    std::uint64_t sent = 0;
};
void send_download_progress(UpdateLoop& loop, ProgressThrottle& throttle, std::uint64_t received,
                            std::optional<std::uint64_t> total);

// What the status builder reads besides the record: `auto_update` and
// whether a viewer session is live, each under its own lock.
[[nodiscard]] bool read_auto_update(const core::agent::AgentControl& control);
[[nodiscard]] bool session_live(const core::agent::AgentControl& control);

// The shell's side of "update-status": the record's JSON posted to the main
// thread and pushed to every window.
void emit_update_status(platform::shell::AppHandle* app, const UpdateStatus& status);

}  // namespace halvern::app::updater::task
