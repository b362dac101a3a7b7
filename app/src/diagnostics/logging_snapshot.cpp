#include "app/src/diagnostics/logging_snapshot.hpp"

#include "base/json/writer.hpp"
#include "base/utf8.hpp"

namespace halvern::app::diagnostics {

namespace {
using log::Level;

std::string_view option_of(Level level) {
    if (level == Level::Off) return "off";
    if (level == Level::Debug || level == Level::Trace) return "debug";
    return "info";
}
}  // namespace

LoggingView logging_snapshot(logging::Logging& lg) {
    LoggingView view;
    std::lock_guard lock(lg.choice_mutex);
    const std::optional<Level> choice = lg.choice;
    view.env_override = lg.filter_override;
    if (lg.recorder) {
        std::lock_guard recorder_lock(lg.recorder->mutex);
        view.writing = lg.recorder->recording;
    }
    auto dir = lg.router ? log_route::logs_dir_of(*lg.router) : log_route::logs_dir();
    if (dir) view.dir = base::utf8_lossy(dir->string());
    const Level level = choice.value_or(Level::Debug);
    view.level = std::string(log::level_name(level));
    if (choice) view.choice = std::string(log::level_name(*choice));
    view.option = std::string(option_of(level));
    view.default_level = "debug";
    return view;
}

std::string logging_view_json(const LoggingView& v) {
    base::json::Writer w;
    w.begin_object();
    w.member("level", v.level);
    w.key("choice");
    v.choice ? (void)w.string(*v.choice) : (void)w.null();
    w.member("option", v.option);
    w.member("default_level", v.default_level);
    w.member("writing", v.writing);
    w.key("env_override");
    v.env_override ? (void)w.string(*v.env_override) : (void)w.null();
    w.key("dir");
    v.dir ? (void)w.string(*v.dir) : (void)w.null();
    w.end_object();
    return w.take();
}

}  // namespace halvern::app::diagnostics
