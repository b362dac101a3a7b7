#include "base/runtime/stop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace halvern::base::rt {

namespace asio = boost::asio;

namespace detail {

Error task_stopped(const std::string& name) {
    return Error("task " + name + " was stopped before it ended", Errc::stopped);
}

bool is_aborted_wait(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void spawn_stoppable_erased(std::shared_ptr<StopState> state, Awaitable<void> body) {
    const Executor strand = state->strand;
    auto slot = state->signal.slot();
    // The completion keeps the signal alive as long as the task may use its
    // slot.
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(slot, [keep = std::move(state)](std::exception_ptr) {}));
}

}  // namespace detail

void StopRequest::request() const {
    if (!state_ || state_->requested.exchange(true, std::memory_order_acq_rel)) return;
    if (state_->ended.load(std::memory_order_acquire)) return;
    // A task not yet run reads the flag as it starts; one that runs or
    // waits hears the signal on its own strand, between its steps.
    asio::post(state_->strand, [state = state_] {
        if (!state->ended.load(std::memory_order_acquire)) state->signal.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace halvern::base::rt
