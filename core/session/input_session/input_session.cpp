#include "core/session/input_session/input_session.hpp"

#include <cstddef>

#include "base/log/log.hpp"

namespace halvern::core::input_session {

namespace {

struct Released {
    std::size_t buttons = 0;
    std::size_t keys = 0;
    std::size_t failed = 0;
};

// Injects the releases of what `held` names: buttons in ascending order,
// then keys in ascending order of their code. Under the gate lock.
Released inject_releases(InputSession& input, HeldInput held, std::string_view why) {
    Released out{held.buttons.size(), held.keys.size(), 0};
    auto context = snapshot_input_context(input);
    auto send = [&](const protocol::InputMessage& release) {
        auto done = input.injector->apply_input(release, context);
        if (done) return;
        ++out.failed;
        HLOG_DEBUG(kTarget, "own release: a release not injected: " + done.error().display(), {"why", why});
    };
    for (auto b : held.buttons) send(protocol::input::Up{b});
    for (auto& [code, key] : held.keys) {
        send(protocol::input::Key{0, code, key, std::nullopt, protocol::KeyOrigin::None});
    }
    return out;
}

bool close_gate(InputSession& input) {
    // A batch under way finishes first (the session is refused by now, so
    // the rest of it is let through no more), its flush included.
    auto batch = input.hold_for_batch();
    auto gate = input.lock_gate();
    if (!input.open.load(std::memory_order_acquire)) {
        HLOG_DEBUG(kTarget, "input session gate already closed");
        return false;
    }
    input.open.exchange(false, std::memory_order_acq_rel);
    HLOG_DEBUG(kTarget, "input session gate closed", {"needs_release", gate->needs_release});
    if (gate->needs_release) {
        input.injector->release_all();
        gate->needs_release = false;
    }
    gate->held = {};
    return true;
}

}  // namespace

InputSession::Gate::Guard InputSession::lock_gate() {
    auto held = gate_.lock();
    if (held.poisoned()) {
        // The state is used as it was left: the close must still release.
        HLOG_WARN(kTarget, "input session gate poisoned; recovering to allow final release");
    }
    return held;
}

void mark_input_refused(InputSession& input, std::string_view why) {
    if (input.refused.exchange(true, std::memory_order_acq_rel)) return;
    HLOG_DEBUG(kTarget, "input session refused: no event of it is injected from now on", {"why", why});
}

bool refuse_input_session(InputSession& input) {
    mark_input_refused(input, "its gate closes");
    return blocking_call([&input] { return close_gate(input); });
}

void call_injector_blocking(InputSession& input) {
    blocking_call([&input] { input.injector->backend_session_end(); });
}

void release_input_if_holding(InputSession& input) {
    blocking_call([&input] {
        auto gate = input.lock_gate();
        if (!input.open.load(std::memory_order_acquire) || !gate->needs_release) return;
        // Only this session's own presses: a pause of one viewer must not end
        // another's drag. The close still releases everything once more.
        (void)inject_releases(input, std::exchange(gate->held, {}), "input paused");
    });
}

void release_own_held_input(InputSession& input, std::string_view why) {
    if (input.refused.load(std::memory_order_acquire)) {
        HLOG_TRACE(kTarget, "own release: the session is refused (its close releases)", {"why", why});
        return;
    }
    blocking_call([&input, why] {
        auto gate = input.lock_gate();
        if (!input.open.load(std::memory_order_acquire) || input.refused.load(std::memory_order_acquire)) {
            HLOG_TRACE(kTarget, "own release: the session already ended", {"why", why});
            return;
        }
        HeldInput held = std::exchange(gate->held, {});
        if (held.empty()) {
            HLOG_TRACE(kTarget, "own release: this session holds nothing", {"why", why});
            return;
        }
        auto released = inject_releases(input, std::move(held), why);
        HLOG_DEBUG(kTarget, "own release: this session's held buttons and keys released (not other sessions')",
                   {"why", why}, {"buttons", released.buttons}, {"keys", released.keys}, {"failed", released.failed});
    });
}

InputContext snapshot_input_context(const InputSession& input) {
    if (!input.game_context) return std::nullopt;
    const auto& context = *input.game_context;
    if (!context.target || context.target->is_desktop()) return std::nullopt;
    if (!context.status) return std::nullopt;
    return context.status->game_window_facts();
}

}  // namespace halvern::core::input_session
