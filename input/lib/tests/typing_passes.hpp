#pragma once
// The typing worker's passes run on the test's own thread and manual clock,
// as the worker runs them: under the device's lock, each at the instant the
// last one asked for. The backend's own worker thread is stubbed out in
// these tests, so nothing else types.

#include <optional>

#include "input/fakerinput/typing.hpp"
#include "input/lib/backend.hpp"

namespace halvern::input::testing {

// One pass with the clock's now; the instant it asks to run again, or none
// when nothing is queued or watched (or no device is open).
inline std::optional<base::Instant> typing_pass(InputBackend& backend, platform::CursorSystem& cursor,
                                                const base::Clock& clock) {
    std::optional<base::Instant> next;
    backend.with_device([&](FakerInputConnection* c) {
        if (!c) return;
        std::lock_guard lock(c->backend);
        const SharedHandles& h = backend.handles();
        DeviceRoute route{c->state, backend.system(), *h.cursor_sync, cursor, nullptr, nullptr};
        next = type_queued_text(route, *h.held, clock.now());
    });
    return next;
}

}  // namespace halvern::input::testing
