/*
 * Turns a request for a toast into a task on the blocking pool, which builds the notification,
 * hands it to the notifier and logs the outcome. Callers and pool threads share the counters in
 * `Toasts`: a caller raises `waiting` before it submits, and the count comes down when the toast
 * is dropped, refused by the pool or finished. `dropped` grows on the callers' side and is read
 * and cleared by a task once the notifier has returned. The path and markup helpers work on plain
 * text and touch no shared state.
 */
#include "app/src/ground/toast/toast.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/log/log.hpp"
#include "base/runtime/blocking_pool.hpp"

namespace halvern::app::toast {

namespace {

// The parent folder's text: everything before the last separator.
std::string_view parent_text(std::string_view path) {
    // A bare file name gives an empty view. The result points into the caller's text and must not
    // outlive it.
    auto cut = path.find_last_of("\\/");
    if (cut == std::string_view::npos) return {};
    return path.substr(0, cut);
}

void toast_task(Toasts& toasts, const std::string& app_id, const std::string& title,
                const std::optional<std::string>& body) {
    // 1. this executable's path
    auto exe = toasts.exe_path ? toasts.exe_path() : base::Result<std::filesystem::path>(base::fail("no way to ask"));
    // Ends before the notifier is asked, so `dropped` keeps its count for a later task.
    if (!exe) {
        HLOG_WARN(kToastTarget, fmt::format("toast not shown: this exe's path is unknown ({})", exe.error().display()));
        return;
    }
    // 2., 3. the toast and its identity
    ToastSender sender = sender_for(exe->string());
    platform::shell::Notification n;
    n.summary = title;
    n.body = body ? escape_markup(*body) : std::string();
    n.suppress_sound = true;
    if (sender.kind == ToastSender::Kind::Identifier) {
        n.app_name = app_id;
        n.desktop_entry = app_id;
    }
    // Shown, and timed.
    auto began = toasts.clock->now();
    auto shown = toasts.notifier->show(n);
    auto took = base::to_ms(toasts.clock->now() - began);
    // The daemon answered (yes or no): the toasts its stall cost are told.
    if (const std::uint64_t dropped = toasts.dropped.exchange(0); dropped > 0) {
        // The exchange reads and clears in one step, so of several tasks finishing together just
        // one reports a given drop.
        HLOG_WARN(kToastTarget,
                  fmt::format("toasts: {} dropped while the notification service did not answer; it answers again",
                              dropped),
                  {"dropped", dropped});
    }
    if (shown) {
        HLOG_DEBUG(kToastTarget, "toast shown by Windows", {"took_ms", took}, {"sender", sender_text(sender)});
    } else {
        HLOG_WARN(kToastTarget, fmt::format("toast not shown by Windows: {}", shown.error().display()),
                  {"took_ms", took});
    }
}

}  // namespace

std::string sender_text(const ToastSender& sender) {
    if (sender.kind == ToastSender::Kind::Identifier) return "Identifier";
    return fmt::format("PowerShell {{ build_dir: \"{}\" }}", sender.build_dir);
}

std::optional<std::string> dev_build_folder(std::string_view exe_path) {
    std::string_view folder = parent_text(exe_path);
    // The leading backslash makes `target` a whole folder name: `C:\src\mytarget\debug` does not
    // match.
    if (folder.ends_with("\\target\\debug")) return std::string("debug");
    if (folder.ends_with("\\target\\release")) return std::string("release");
    return std::nullopt;
}

ToastSender sender_for(std::string_view exe_path) {
    if (auto dir = dev_build_folder(exe_path)) return {ToastSender::Kind::PowerShell, *dir};
    return {};
}

std::string escape_markup(std::string_view text) {
    std::string out;
    // One pass over the input, so the `&` of an entity just written is not escaped again: `<`
    // becomes `&lt;`, not `&amp;lt;`.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

base::Result<void> show_toast_through(const std::shared_ptr<Toasts>& toasts, std::string app_id, std::string title,
                                      std::optional<std::string> body, ToastPriority priority) {
    if (!toasts || !toasts->pool || !toasts->notifier) {
        HLOG_WARN(kToastTarget, "toast not shown by Windows: no notification service in this run", {"took_ms", 0});
        return {};
    }
    // A daemon that does not answer holds its toasts: at most eight wait.
    if (toasts->waiting.fetch_add(1) >= kMostWaiting && priority == ToastPriority::ordinary) {
        // `fetch_add` gives the value before the addition: with eight waiting, the ninth reads 8
        // and takes its own count back here. Adding before comparing keeps two callers from both
        // taking the last place. A `never_dropped` toast stays counted, so ordinary ones are
        // refused until the count is below eight again.
        toasts->waiting.fetch_sub(1);
        const std::string text =
            fmt::format("toast not shown by Windows: {}",
                        fmt::format("{} toasts wait for the notification service already", kMostWaiting));
        // Warned once a stall; the count comes when the daemon answers.
        if (toasts->dropped.fetch_add(1) == 0) {
            HLOG_WARN(kToastTarget, text, {"took_ms", 0});
        } else {
            HLOG_DEBUG(kToastTarget, text, {"took_ms", 0});
        }
        return {};
    }
    // The task's own share keeps the `Toasts` alive after the caller lets go. The notifier is a
    // plain pointer and must outlive the task.
    std::shared_ptr<Toasts> outlet = toasts;
    bool queued = toasts->pool->submit([outlet, app_id = std::move(app_id), title = std::move(title),
                                       body = std::move(body)] {
        // A destructor lowers the count, so the early return in `toast_task` gives its place back
        // too.
        struct Done {
            Toasts* t;
            ~Done() { t->waiting.fetch_sub(1); }
        } done{outlet.get()};
        toast_task(*outlet, app_id, title, body);
    });
    if (!queued) {
        // A refused task never reaches its `Done`, so the count is taken back here.
        toasts->waiting.fetch_sub(1);
        HLOG_WARN(kToastTarget, "toast not shown by Windows: the blocking pool has stopped", {"took_ms", 0});
    }
    return {};
}

base::Result<void> show_toast(platform::shell::AppHandle& app, std::string title, std::optional<std::string> body,
                              ToastPriority priority) {
    auto toasts = app.state<Toasts>();
    if (!toasts) {
        HLOG_WARN(kToastTarget, "toast not shown by Windows: no notification service in this run", {"took_ms", 0});
        return {};
    }
    return show_toast_through(toasts, app.app_id(), std::move(title), std::move(body), priority);
}

}  // namespace halvern::app::toast
