#pragma once
// One place where a task's inputs arrive. A task that serves several sources
// (channels, a watch, a broadcast, a one-shot reply, ticks and deadlines)
// names its inputs as one std::variant, waits for whichever source is ready
// first, and handles the result in one std::visit:
//
//   using Input = std::variant<Command, SessionEvent, PairingTick>;
//   for (;;) {
//       Input in = co_await rt::select<Input>(
//           rt::on(commands, [](std::optional<Command> c) -> Input { ... }),
//           rt::on(events, [](std::optional<SessionEvent> e) -> Input { ... }),
//           rt::on(pairing_tick, [](Instant) -> Input { return PairingTick{}; }));
//       std::visit(handler, std::move(in));
//   }
//
// Nothing is taken from a source until its branch is chosen, so what the
// loop does not take stays queued in its channel: a loop that ends, or one
// that serves fewer branches for a while (`when(false, ...)`), loses nothing.
// `select` looks at the branches in the order given (the first is favoured);
// `select_from(first, ...)` starts at branch `first` (a random or rotating
// start keeps one busy source from starving the others). A closed channel is
// ready at every turn: end the loop or disable its branch when it closes.
// Sources that are not channels (a socket's reads, say) are fed into a
// channel by a small task of their own.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/runtime/interval.hpp"
#include "base/runtime/select_source.hpp"
#include "base/runtime/timers.hpp"
#include "base/runtime/wait.hpp"

namespace halvern::base::rt {

template <class S, class F>
struct Branch {
    // A constructor, not an aggregate: g++ 12 destroys aggregate temporaries
    // that stand in a co_await expression twice.
    Branch(SelectSource<S> s, F f) : source(std::move(s)), map(std::move(f)) {}

    SelectSource<S> source;
    F map;
    bool enabled = true;
};

// A branch on a source (a Receiver, OneshotReceiver, WatchReceiver,
// BroadcastReceiver or Interval), whose output `map` turns into the event.
template <class S, class F>
[[nodiscard]] Branch<S, F> on(S& source, F map) {
    return {SelectSource<S>{source}, std::move(map)};
}
// A branch that fires once the deadline passes, with its instant.
template <class F>
[[nodiscard]] Branch<Deadline, F> on(Deadline deadline, F map) {
    return {SelectSource<Deadline>{deadline}, std::move(map)};
}
// The branch, taking part only when `enabled`.
template <class S, class F>
[[nodiscard]] Branch<S, F> when(bool enabled, Branch<S, F> branch) {
    branch.enabled = enabled;
    return branch;
}

namespace detail {

template <class... B>
class SelectParking final : public Parkable {
public:
    explicit SelectParking(B&... branches) : branches_(branches...) {}

    bool arm(const WaiterPtr& w) override {
        return std::apply([&](auto&... b) { return ((!b.enabled || b.source.arm(w)) && ...); }, branches_);
    }
    void disarm(const WaiterPtr& w) noexcept override {
        std::apply([&](auto&... b) { ((b.enabled ? b.source.disarm(w) : void()), ...); }, branches_);
    }

private:
    std::tuple<B&...> branches_;
};

template <class Event, class B>
void try_branch(B& b, std::optional<Event>& event) {
    if (event || !b.enabled) return;
    if (auto out = b.source.poll()) event.emplace(b.map(std::move(*out)));
}

template <class B, std::size_t N>
void add_deadline(B& b, std::array<Deadline, N>& deadlines, std::size_t& count) {
    if (!b.enabled) return;
    if (const Deadline* d = b.source.deadline()) deadlines[count++] = *d;
}

}  // namespace detail

// Waits until a branch is ready, starting the look at branch `first`, and
// gives what its mapper made of it.
template <class Event, class... B>
Awaitable<Event> select_from(std::size_t first, B... branches) {
    constexpr std::size_t n = sizeof...(B);
    static_assert(n > 0, "select needs a branch");
    if (!(branches.enabled || ...)) throw std::logic_error("select: every branch is disabled");
    for (;;) {
        std::optional<Event> event;
        for (std::size_t k = 0; k < n && !event; ++k) {
            std::size_t i = (first + k) % n;
            std::size_t j = 0;
            ((j++ == i ? detail::try_branch<Event>(branches, event) : void()), ...);
        }
        if (event) co_return std::move(*event);
        std::array<Deadline, n> deadlines{};
        std::size_t count = 0;
        (detail::add_deadline(branches, deadlines, count), ...);
        detail::SelectParking<B...> parking(branches...);
        co_await detail::park(parking, std::span<const Deadline>(deadlines.data(), count));
    }
}

template <class Event, class... B>
Awaitable<Event> select(B... branches) {
    return select_from<Event>(0, std::move(branches)...);
}

}  // namespace halvern::base::rt
