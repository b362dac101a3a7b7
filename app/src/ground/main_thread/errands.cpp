#include "app/src/ground/main_thread/errands.hpp"

#include "base/log/log.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::main_thread {

namespace {
constexpr std::string_view kTarget = "halvern_app_lib::main_thread";
}

Poster shell_poster(platform::shell::AppHandle& app) {
    return [&app](std::function<void()> work) { return app.run_on_main_thread(std::move(work)); };
}

namespace detail {

void log_waiting_for_last(std::string_view what) {
    HLOG_DEBUG(kTarget, "main thread: the last errand has not run yet; waiting for that one", {"what", what});
}

void log_not_posted(std::string_view what, const base::Error& error) {
    HLOG_WARN(kTarget, "main thread: the errand not posted: " + error.display(), {"what", what});
}

void log_dropped_unrun(std::string_view what) {
    HLOG_DEBUG(kTarget, "main thread: the errand was dropped unrun", {"what", what});
}

void log_no_answer(std::string_view what, std::chrono::nanoseconds limit) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(limit);
    std::uint64_t ms = static_cast<std::uint64_t>(s.count()) * 1000 +
                       static_cast<std::uint64_t>((limit - s).count()) / 1'000'000;
    HLOG_WARN(kTarget, "main thread: no answer in time", {"what", what}, {"timeout_ms", ms});
}

}  // namespace detail

Visibility main_window_visible(platform::shell::AppHandle& app) {
    auto* main = app.get_window("main");
    if (!main) return NoMainWindow{};
    auto visible = main->is_visible();
    if (!visible) return visible.error().display();
    return *visible;
}

}  // namespace halvern::app::main_thread
