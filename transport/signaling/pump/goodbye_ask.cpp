#include "transport/signaling/pump/goodbye_ask.hpp"

#include "base/log/log.hpp"
#include "transport/signaling/log_target.hpp"

namespace halvern::transport::signaling {

namespace rt = base::rt;

std::string_view leaving_text(GoodbyeReason reason, bool failure) {
    return failure ? std::string_view("failure") : wire_text(reason);
}

PendingGoodbye ask_pump_goodbye(const GoodbyeHandle& handle, GoodbyeReason reason, rt::Timers& timers,
                                bool failure) {
    auto [reporter, steps] = rt::channel<GoodbyeStep>(2);
    PendingGoodbye pending{false, std::move(steps), timers.now(), {}};
    pending.deadline = pending.asked + kGoodbyeBudget;
    GoodbyeAsk ask{std::move(reporter), pending.asked, pending.deadline, kGoodbyeCloseGrace, reason, failure};
    auto asks = handle.asks;
    if (asks.try_send(std::move(ask))) {
        pending.sent = true;
        HLOG_DEBUG(kLogTarget, "signaling: goodbye asked of the connection's pump",
                   {"reason", leaving_text(reason, failure)}, {"budget_ms", whole_ms(kGoodbyeBudget)});
    } else {
        HLOG_DEBUG(kLogTarget, "signaling: goodbye not asked: this connection's pump has ended",
                   {"reason", leaving_text(reason, failure)});
    }
    return pending;
}

void report_goodbye_step(rt::Sender<GoodbyeStep>& reporter, GoodbyeStep step) {
    if (auto sent = reporter.try_send(std::move(step)); !sent) {
        HLOG_TRACE(kLogTarget, "signaling: a goodbye step not reported: sending on a closed channel");
    }
}

}  // namespace halvern::transport::signaling
