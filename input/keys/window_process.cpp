#include "input/keys/window_process.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::input {
namespace {

void close_query_handle(platform::ProcessQuery& q, std::uint64_t process) {
    if (auto e = q.close(process)) {
        HLOG_DEBUG("halvern_input::cursor_sync::system", "cursor sync: closing a process handle failed", {"error", *e});
    }
}

}  // namespace

std::string exe_name_of_path(std::string_view path) {
    auto cut = path.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

OrErrorText<std::string> exe_file_name(platform::ProcessQuery& q, std::uint64_t process) {
    auto path = q.image_path(process);
    if (!path) return std::unexpected("QueryFullProcessImageNameW: " + path.error().display());
    return exe_name_of_path(*path);
}

OrErrorText<bool> own_elevation(platform::ProcessQuery& q) {
    static std::once_flag once;
    static OrErrorText<bool> cached = false;
    std::call_once(once, [&] {
        auto r = q.own_elevated();
        if (r) {
            cached = *r;
        } else {
            cached = std::unexpected("GetTokenInformation(TokenElevation): " + r.error().display());
        }
    });
    return cached;
}

WindowProcessFacts window_process_info(platform::ProcessQuery& q, platform::WindowId window) {
    WindowProcessFacts f;
    f.agent_elevated = own_elevation(q);
    const std::uint32_t pid = window == 0 ? 0 : q.window_process_id(window);
    if (pid == 0) {
        f.exe = std::unexpected(std::string("the window is gone"));
        f.elevated = std::unexpected(std::string("the window is gone"));
        return f;
    }
    f.process_id = pid;
    auto process = q.open_process(pid);
    if (!process) {
        f.exe = std::unexpected("OpenProcess: " + process.error().display());
        f.elevated = std::unexpected("OpenProcess: " + process.error().display());
        return f;
    }
    f.exe = exe_file_name(q, *process);
    auto elevated = q.elevated(*process);
    if (elevated) {
        f.elevated = *elevated;
    } else {
        f.elevated = std::unexpected("GetTokenInformation(TokenElevation): " + elevated.error().display());
    }
    close_query_handle(q, *process);
    return f;
}

std::string window_owner_text(platform::ProcessQuery& q, platform::WindowId window) {
    const std::uint32_t pid = window == 0 ? 0 : q.window_process_id(window);
    if (pid == 0) return "unknown (the window is gone)";
    auto process = q.open_process(pid);
    if (!process) return fmt::format("unknown, pid {} (OpenProcess: {})", pid, process.error().display());
    auto exe = exe_file_name(q, *process);
    close_query_handle(q, *process);
    if (!exe) return fmt::format("unknown, pid {} ({})", pid, exe.error());
    return *exe;
}

}  // namespace halvern::input
