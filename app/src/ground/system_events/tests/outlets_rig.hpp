/*
 * Gives the tests a set of outlets that write each call as text into one list, so that both the
 * calls and their order can be compared. A mutex guards the list and a condition variable wakes
 * the waiter. The resume notice is not in that list: it goes through the agent's own channel and
 * is counted from there. The outlets capture the rig's address, so the rig must stay where it is
 * and outlive any thread that uses `out`.
 */
#pragma once
// The procedure's outside calls, kept in order as text, with a real agent
// handle whose command channel the test reads. Calls may come from the
// listening thread: `wait_for` waits on them.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ground/system_events/marks.hpp"
#include "app/src/ground/system_events/procedure.hpp"

namespace halvern::app::system_events::testing {

struct OutletsRig {
    OutletsRig() {
        agent.emplace(core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{}));
        control = std::make_shared<core::agent::AgentControl>(agent->control);
        // The mark belongs to the process, so an earlier test may have left it set.
        windows_session_ending_mark().store(false);
        // Reads `with_agent` at each call, so a test can take the agent away after the rig is
        // built.
        out.agent = [this] { return with_agent ? control.get() : nullptr; };
        out.record_shutdown_exit = [this](std::string_view why) { note("record_exit " + std::string(why)); };
        out.take_back_shutdown_exit = [this](std::string_view why) { note("take_back " + std::string(why)); };
        out.resume_watch_after_exit_taken_back = [this](std::string_view why) { note("resume_watch " + std::string(why)); };
        out.ask_goodbye = [this](core::agent::AgentControl&, core::goodbye::GoodbyeReason reason) {
            note(reason == core::goodbye::GoodbyeReason::Sleep ? "goodbye sleep" : "goodbye shutdown");
            return goodbye;
        };
        out.end_sessions_for_exit = [this](core::agent::AgentControl&) {
            note("end_sessions_for_exit");
            return goodbye;
        };
        out.lift_goodbye = [this](core::agent::AgentControl&, std::string_view why) { note("lift " + std::string(why)); };
    }
    void note(std::string what) {
        {
            // The lock ends before the notify, so the woken waiter does not block on it.
            std::lock_guard lock(mutex);
            calls.push_back(std::move(what));
        }
        changed.notify_all();
    }
    // Waits (at most 20 s) until `n` calls are kept; the calls then.
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate also covers calls kept before the wait began. On a timeout the shorter
        // list is returned, and the test's comparison fails instead of hanging.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() >= n; });
        return calls;
    }
    // Empties the channel, so a second call counts only newer notices; other commands are taken
    // out and count as zero.
    std::size_t resumes_told() {
        std::size_t n = 0;
        while (auto c = agent->agent.commands.try_recv()) n += c->step_name() == "resumed_from_sleep" ? 1 : 0;
        return n;
    }

    std::optional<core::agent::NewAgent> agent;
    std::shared_ptr<core::agent::AgentControl> control;
    bool with_agent = true;
    core::goodbye::GoodbyeOutcome goodbye;
    ProcedureOutlets out;
    // Guards `calls` only; set `with_agent` and `goodbye` before another thread uses `out`.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
};

}  // namespace halvern::app::system_events::testing
