#include "clipboard/service.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace halvern::clipboard {

namespace rt = base::rt;

namespace {

constexpr std::string_view reason_of(rt::RecvError e) {
    return e == rt::RecvError::timed_out ? "timed out waiting on channel"
                                         : "channel is empty and sending half is closed";
}

template <class T>
void answer(rt::OneshotSender<T>& reply, T outcome) {
    // A requester that has gone no longer wants it.
    (void)reply.send(std::move(outcome));
}

void serve(platform::ClipboardSystem& system, rt::Timers& timers, ClipboardRequest& request) {
    if (timers.now() >= request.deadline) {
        HLOG(log::Level::Debug, kLogTarget, "clipboard: a request whose caller stopped waiting is skipped",
             {"kind", std::holds_alternative<ClipboardRequest::Read>(request.what) ? "read" : "write"});
        return;
    }
    if (auto* read = std::get_if<ClipboardRequest::Read>(&request.what)) {
        answer(read->reply, read_clipboard_text(system, timers));
    } else {
        auto& write = std::get<ClipboardRequest::Write>(request.what);
        answer(write.reply, write_clipboard_text(system, timers, std::move(write.units)));
    }
}

}  // namespace

void clipboard_thread_main(std::shared_ptr<platform::ClipboardSystem> system, rt::Timers& timers,
                           rt::Receiver<ClipboardRequest> requests, rt::Broadcast<std::uint32_t> changes,
                           rt::OneshotSender<std::expected<void, std::string>> report) {
    if (auto made = system->create_window(); !made) {
        answer(report, std::expected<void, std::string>(std::unexpect, "no window for the listener: " + made.error()));
        return;
    }
    if (auto added = system->add_listener(); !added) {
        answer(report, std::expected<void, std::string>(
                           std::unexpect, "not added to the clipboard listener list: " + added.error()));
        return;
    }
    if (!report.send({})) {
        HLOG(log::Level::Debug, kLogTarget, "clipboard: the starter stopped waiting; the listener runs anyway");
    }
    int result = 0;
    for (;;) {
        platform::ClipboardMessage message = system->next_message();
        if (message.kind == platform::ClipboardMessage::Kind::ended) {
            result = message.result;
            break;
        }
        if (message.kind == platform::ClipboardMessage::Kind::changed) {
            std::uint32_t seq = system->sequence_number();
            HLOG(log::Level::Trace, kLogTarget, "clipboard: changed", {"seq", seq},
                 {"receivers", changes.receiver_count()});
            changes.send(seq);
        } else if (message.kind == platform::ClipboardMessage::Kind::wake) {
            // One wake-up serves every request queued by now.
            for (auto next = requests.try_recv(); next; next = requests.try_recv()) serve(*system, timers, *next);
        }
    }
    HLOG(log::Level::Warn, kLogTarget, "clipboard: the listener's message loop ended; changes are no longer heard",
         {"result", result});
    // Watching sessions learn that no change will come any more, and later
    // requests find the queue closed.
    requests.close();
    changes.close();
}

ClipboardThreadService::ClipboardThreadService(std::shared_ptr<platform::ClipboardSystem> system, rt::Timers& timers,
                                               base::ThreadStarter starter)
    : system_(std::move(system)), timers_(timers), starter_(std::move(starter)) {}

const ClipboardThreadService::Started& ClipboardThreadService::ensure_started() {
    // Concurrent first callers wait here for the one start.
    std::lock_guard lock(start_mutex_);
    if (!started_) started_.emplace(start_clipboard_thread());
    return *started_;
}

ClipboardThreadService::Started ClipboardThreadService::start_clipboard_thread() {
    auto [requests_tx, requests_rx] = rt::make_channel<ClipboardRequest>(rt::detail::kUnbounded);
    rt::Broadcast<std::uint32_t> changes(kChangeCapacity);
    auto [report_tx, report_rx] = rt::oneshot<std::expected<void, std::string>>();

    // The thread's body is copyable for the starter; what it owns moves in once.
    struct Owned {
        rt::Receiver<ClipboardRequest> requests;
        rt::Broadcast<std::uint32_t> changes;
        rt::OneshotSender<std::expected<void, std::string>> report;
    };
    auto owned = std::make_shared<Owned>(Owned{std::move(requests_rx), changes, std::move(report_tx)});
    auto system = system_;
    rt::Timers* timers = &timers_;
    auto spawned = starter_(kThreadName, [owned = std::move(owned), system, timers] {
        Owned mine = std::move(*owned);
        clipboard_thread_main(system, *timers, std::move(mine.requests), std::move(mine.changes),
                              std::move(mine.report));
    });
    if (!spawned) {
        std::string text = "the clipboard thread did not start: " + spawned.error().display();
        HLOG(log::Level::Warn, kLogTarget, "clipboard: " + text);
        return text;
    }
    auto report = report_rx.blocking_recv(timers_.after(kStartDeadline));
    if (!report) {
        std::string text = fmt::format("the clipboard thread did not say it started: {}", reason_of(report.error()));
        HLOG(log::Level::Warn, kLogTarget, "clipboard: " + text);
        return text;
    }
    if (!*report) {
        HLOG(log::Level::Warn, kLogTarget, "clipboard: not listening: " + report->error());
        return report->error();
    }
    HLOG(log::Level::Info, kLogTarget, "clipboard: listening for changes (a message-only window in the listener list)",
         {"seq", system_->sequence_number()});
    return ClipboardThreadHandle{std::move(requests_tx), std::move(changes)};
}

std::expected<ChangeReceiver, std::string> ClipboardThreadService::subscribe_changes() {
    const Started& started = ensure_started();
    if (const auto* error = std::get_if<std::string>(&started)) return std::unexpected(*error);
    return std::get<ClipboardThreadHandle>(started).changes.subscribe();
}

template <class T, class Make>
std::expected<T, ClipboardError> ClipboardThreadService::request(Make make) {
    const Started& started = ensure_started();
    if (const auto* error = std::get_if<std::string>(&started)) return std::unexpected(ClipboardError::failed(*error));
    rt::Sender<ClipboardRequest> requests = std::get<ClipboardThreadHandle>(started).requests;
    auto [reply_tx, reply_rx] = rt::oneshot<std::expected<T, ClipboardError>>();
    rt::Deadline deadline = timers_.after(kAnswerDeadline);
    if (!requests.try_send(ClipboardRequest{make(std::move(reply_tx)), deadline.at})) {
        return std::unexpected(ClipboardError::failed("the clipboard thread has stopped"));
    }
    if (auto woken = system_->post_wake(); !woken) {
        return std::unexpected(ClipboardError::failed("the clipboard thread was not woken: " + woken.error()));
    }
    auto reply = reply_rx.blocking_recv(deadline);
    if (!reply) {
        return std::unexpected(ClipboardError::failed(
            fmt::format("the clipboard thread did not answer within {} s: {}",
                        std::chrono::duration_cast<std::chrono::seconds>(kAnswerDeadline).count(),
                        reason_of(reply.error()))));
    }
    return std::move(*reply);
}

std::expected<ClipboardContent, ClipboardError> ClipboardThreadService::read_text() {
    return request<ClipboardContent>([](auto reply) { return ClipboardRequest::Read{std::move(reply)}; });
}

std::expected<std::uint32_t, ClipboardError> ClipboardThreadService::write_text(std::string_view text) {
    std::u16string units = base::utf8_to_utf16(text);
    units.push_back(u'\0');
    return request<std::uint32_t>(
        [&units](auto reply) { return ClipboardRequest::Write{std::move(units), std::move(reply)}; });
}

}  // namespace halvern::clipboard
