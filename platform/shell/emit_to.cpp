/*
 * Runs a script in one labelled window and reports whether that window was there. A caller on the
 * main thread runs the closure directly, since waiting there would block the loop that has to run
 * it; other threads post it and wait on a future. After a timeout the posted closure may still
 * deliver the event.
 */
#include "platform/shell/emit_to.hpp"

#include <glib.h>

#include <future>
#include <memory>

#include "base/json/writer.hpp"

namespace halvern::platform::shell {

namespace {

// The answer of one posted emission; a closure dropped unrun (the loop
// ended first) answers that.
struct EmitOutcome {
    std::promise<base::Result<void>> promise;
    bool set = false;
    void answer(base::Result<void> r) {
        set = true;
        promise.set_value(std::move(r));
    }
    ~EmitOutcome() {
        if (!set) promise.set_value(base::fail("the event loop has ended"));
    }
};

}  // namespace

base::Result<void> emit_to(AppHandle& app, const std::string& label, const std::string& event,
                           const std::string& payload_json, std::chrono::milliseconds limit) {
    std::string name;
    base::json::append_string(name, event);
    auto deliver = [&app, label, script = "window.__halvern_event && window.__halvern_event(" + name + ", " +
                                          payload_json + ");"]() -> base::Result<void> {
        Window* window = app.get_window(label);
        if (!window) return base::fail("no window labelled " + label);
        window->run_script(script);
        return {};
    };
    if (g_main_context_is_owner(g_main_context_default())) return deliver();
    auto outcome = std::make_shared<EmitOutcome>();
    auto answer = outcome->promise.get_future();
    auto posted = app.run_on_main_thread([outcome, deliver]() mutable { outcome->answer(deliver()); });
    // Leaves the posted closure as the holder of the outcome: if the loop discards it unrun,
    // ~EmitOutcome fulfils the promise and the wait below ends before `limit`.
    outcome.reset();
    if (!posted) return posted;
    if (answer.wait_for(limit) != std::future_status::ready) return base::fail("the window did not take the event in time");
    return answer.get();
}

}  // namespace halvern::platform::shell
