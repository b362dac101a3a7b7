/*
 * Wraps each function given to execute in a lambda that holds a HandlerScope, so enter_handler and
 * leave_handler bracket the call on the thread that runs it. Queries go straight to the inner
 * executor, while the result of require or prefer is wrapped again, so the bracketing survives a
 * change of properties.
 */
#pragma once
// The executor under the runtime's strands: the io_context's, with every
// handler it runs published in the running worker's counters (see
// "worker_counters.hpp"). Included only by the runtime's own sources.

#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace halvern::base::rt::detail {

// The worker's slot while a handler runs (null off the workers).
using WorkerSlotRef = void*;
WorkerSlotRef enter_handler() noexcept;
void leave_handler(WorkerSlotRef slot) noexcept;

class HandlerScope {
public:
    // The slot found on entry is kept, so the destructor leaves that same slot, also when a
    // throwing handler unwinds the stack.
    HandlerScope() noexcept : slot_(enter_handler()) {}
    ~HandlerScope() { leave_handler(slot_); }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    WorkerSlotRef slot_;
};

template <class Inner>
class Counted {
public:
    explicit Counted(const Inner& inner) noexcept : inner_(inner) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([f = std::forward<F>(f)]() mutable {
            // Built when the handler runs, not when it is submitted, so time spent in the queue is
            // not counted.
            HandlerScope scope;
            std::move(f)();
        });
    }

    template <class P>
    auto query(const P& p) const noexcept -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }
    template <class P>
    auto require(const P& p) const
        -> Counted<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        // A property can change the inner executor's type, so the result is a Counted of that new
        // type rather than of Inner.
        return Counted<std::decay_t<decltype(boost::asio::require(inner_, p))>>(boost::asio::require(inner_, p));
    }
    template <class P>
    auto prefer(const P& p) const
        -> Counted<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return Counted<std::decay_t<decltype(boost::asio::prefer(inner_, p))>>(boost::asio::prefer(inner_, p));
    }
    [[nodiscard]] const Inner& inner() const noexcept { return inner_; }

    friend bool operator==(const Counted& a, const Counted& b) noexcept { return a.inner_ == b.inner_; }
    friend bool operator!=(const Counted& a, const Counted& b) noexcept { return !(a == b); }

private:
    Inner inner_;
};

using CountedIo = Counted<boost::asio::io_context::executor_type>;

}  // namespace halvern::base::rt::detail
