#include "core/state/records/step_watch.hpp"

#include <algorithm>
#include <exception>

#include "base/log/log.hpp"

namespace halvern::core::step_watch {

namespace {
constexpr const char* kTarget = "halvern_core::step_watch";
}  // namespace

StepWatch make_step_watch(const base::Clock& clock) { return std::make_shared<StepWatchState>(clock); }

StepGuard& StepGuard::operator=(StepGuard&& other) noexcept {
    if (this != &other) {
        end();
        watch_ = std::move(other.watch_);
        seq_ = other.seq_;
    }
    return *this;
}

StepGuard::~StepGuard() { end(); }

void StepGuard::end() {
    StepWatch watch = std::move(watch_);
    watch_.reset();
    if (!watch) return;

    enum class Found { Top, Below, Missing } found = Found::Missing;
    Step removed;
    std::string_view inner;
    {
        std::lock_guard lock(watch->mutex);
        auto& stack = watch->stack;
        auto it = std::find_if(stack.rbegin(), stack.rend(), [&](const Step& s) { return s.seq == seq_; });
        if (it != stack.rend()) {
            found = it == stack.rbegin() ? Found::Top : Found::Below;
            removed = std::move(*it);
            stack.erase(std::next(it).base());
            if (found == Found::Below) inner = stack.back().what;
        }
    }
    switch (found) {
        case Found::Top: break;
        case Found::Below:
            HLOG_WARN(kTarget,
                      "orchestrator step ended before a step begun inside it (out of order); removed, the inner one "
                      "stays current",
                      {"seq", removed.seq}, {"what", removed.what}, {"kind", removed.kind}, {"inner", inner});
            if (std::uncaught_exceptions() > 0) {
                HLOG_DEBUG(kTarget, "out-of-order step end while unwinding a panic: not asserted", {"seq", removed.seq});
            }
            break;
        case Found::Missing:
            HLOG_WARN(kTarget, "orchestrator step ended that was not noted (a defect); nothing changed", {"seq", seq_});
            break;
    }
}

StepGuard step_begin(const StepWatch& watch, std::string_view what, std::string_view kind,
                     std::optional<std::string_view> detail, base::Duration patience) {
    std::uint64_t seq = watch->counter.fetch_add(1, std::memory_order_relaxed) + 1;
    Step step{seq, what, kind, detail ? std::optional<std::string>(std::string(*detail)) : std::nullopt,
              watch->clock.now(), patience};
    std::lock_guard lock(watch->mutex);
    if (!watch->stack.empty()) {
        const Step& outer = watch->stack.back();
        HLOG_TRACE(kTarget, "orchestrator step begun inside another; the outer one is current again at its end",
                   {"seq", seq}, {"what", what}, {"kind", kind}, {"outer", outer.what}, {"outer_kind", outer.kind});
    }
    watch->stack.push_back(std::move(step));
    return StepGuard(watch, seq);
}

void step_end(StepGuard guard) { guard.end(); }

std::optional<Step> current_step(const StepWatch& watch) {
    std::lock_guard lock(watch->mutex);
    if (watch->stack.empty()) return std::nullopt;
    return watch->stack.back();
}

}  // namespace halvern::core::step_watch
