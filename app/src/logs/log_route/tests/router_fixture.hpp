/*
 * Builds a router whose clock, local time and process id are fixed, and plays the writer's part by
 * hand. Once a writer is attached, what the router queues stays there until the test drains it,
 * which also gives the room back on the shared gauge. Without an attached writer the router has
 * nowhere to send, and the drained list is empty.
 */
#pragma once
// A router on a manual clock whose writer is a queue the test reads: each
// item the router sends shows as one short text.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/logs/log_route/router.hpp"
#include "base/log/capture_sink.hpp"
#include "base/overload.hpp"

namespace halvern::app::log_route::testing {

struct RouterFixture {
    explicit RouterFixture(RouterSettings settings = quiet()) {
        RouterEnvironment env;
        // The router keeps this address, and the local time below captures the fixture, so the
        // fixture must stay in place and outlive the router's use.
        env.clock = &clock;
        env.pid = 4242;
        env.local_time = [this](std::int64_t) { return local; };
        router = std::make_shared<RouterShared>(std::move(settings), std::move(env));
    }
    static RouterSettings quiet() {
        RouterSettings s;
        s.build = "1.4.2 (dev)";
        // With housekeeping off, no periodic work mixes its items into the ones a test expects.
        s.housekeeping = false;
        return s;
    }
    // Gives the router a writer whose queue the test holds.
    void attach_writer() {
        auto [tx, r] = log_file::work_queue();
        rx.emplace(std::move(r));
        std::lock_guard lock(router->state_mutex);
        // The gauge is shared with the fixture, so a test can read the fill level or lower it as a
        // writer would. The bounds come from the settings.
        router->state.writer = WriterHandle{std::move(tx), gauge, router->settings.queue_lines,
                                            router->settings.queue_bytes};
    }
    void files_on() {
        std::lock_guard lock(router->state_mutex);
        // Sets the state directly: no file is opened for sessions that are there already.
        router->state.session_log_on = true;
        router->state.level_text = "debug";
    }
    // What the router sent since the last call, one text an item.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        if (!rx) return out;
        log_file::WorkBatch batch;
        if (!rx->try_take(batch)) return out;
        batch.for_each(
            [&](const log_file::QueuedLine& l) {
                // A line for several files reads as one text for each; a
                // file layer line as its target and body.
                gauge->lines.fetch_sub(l.file_count());
                // What the line took is given back as the writer would do it: a line for three
                // files returns three lines, but its bytes once.
                gauge->bytes.fetch_sub(l.counted_bytes());
                std::string text;
                if (l.formatted) {
                    text = l.text;
                } else {
                    text = fmt::format("{}: ", l.target);
                    l.append_body(text);
                }
                if (!text.empty() && text.back() == '\n') text.pop_back();
                for (std::size_t i = 0; i < l.file_count(); ++i) out.push_back(fmt::format("line {} {}", l.file(i), text));
                return true;
            },
            [&](log_file::LogWork& item) {
                // Items other than lines keep their place among them, so a test can check the
                // order too.
                out.push_back(visit_item(item));
                return true;
            });
        return out;
    }
    std::string visit_item(log_file::LogWork& item) {
        return std::visit(
                base::Overload{
                    [](const log_file::Line&) { return std::string(); },
                    [&](const log_file::OpenSession& o) {
                        // The whole item is kept as well, for tests that look at more than its
                        // number and name. The list grows over several calls.
                        opens.push_back(o);
                        return fmt::format("open {} {}", o.number, o.file_name);
                    },
                    [&](const log_file::CloseSession& c) {
                        closes.push_back(c);
                        return fmt::format("close {} {}", c.number, c.why);
                    },
                    [](const log_file::Sweep&) { return std::string("sweep"); },
                    [](const log_file::Flush&) { return std::string("flush"); },
                    [](const log_file::Stop&) { return std::string("stop"); },
                },
                item);
    }
    // Only the lines: "NUMBER MESSAGE" (the text after the target).
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto& s : sent()) {
            // This drains the queue through sent(), so opens, closes and other items taken here do
            // not show up in a later call.
            if (!s.starts_with("line ")) continue;
            auto space = s.find(' ', 5);
            auto body = s.find(": ", space);
            out.push_back(s.substr(5, space - 5) + " " + (body == std::string::npos ? s.substr(space + 1) : s.substr(body + 2)));
        }
        return out;
    }
    void route(std::string_view message, bool system = false) {
        // The stamp is fixed text and does not follow the clock. Whether the line is a system line
        // is the caller's word, not read from the target.
        route_line(*router, system, fmt::format("2026-12-14T14:05:09.123Z DEBUG halvern_core::agent: {}\n", message));
    }

    base::ManualClock clock{1'797'256'709'000};
    // Advancing the clock leaves this as it is; a test that needs another local time sets it.
    log_file::CivilTime local{2026, 12, 14, 14, 5, 9};
    std::shared_ptr<RouterShared> router;
    std::shared_ptr<log_file::QueueGauge> gauge = std::make_shared<log_file::QueueGauge>();
    std::optional<log_file::WorkReceiver> rx;
    std::vector<log_file::OpenSession> opens;
    std::vector<log_file::CloseSession> closes;
    log::ScopedCapture logs;
};

}  // namespace halvern::app::log_route::testing
