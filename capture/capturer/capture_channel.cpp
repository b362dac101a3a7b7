#include "capture/capturer/capture_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace halvern::capture {
namespace detail {

struct CaptureChannelState {
    std::optional<CapturedFrame> pop_locked(RecvFailure* why, RecvFailure none_yet) {
        if (!queue.empty()) {
            CapturedFrame f = std::move(queue.front());
            queue.pop_front();
            return f;
        }
        if (why) *why = senders == 0 ? RecvFailure::closed : none_yet;
        return std::nullopt;
    }

    // Under the lock; false when the buffer is not kept (it is then freed
    // by the caller, outside the lock).
    bool keep_spare_locked(std::vector<std::uint8_t>& buffer) {
        if (buffer.capacity() == 0 || receiver_gone || spares.size() >= kCaptureSpareBuffers) return false;
        spares.push_back(std::move(buffer));
        return true;
    }

    std::mutex mutex;
    std::condition_variable readable;
    std::deque<CapturedFrame> queue;
    std::vector<std::vector<std::uint8_t>> spares;
    std::size_t senders = 1;
    bool receiver_gone = false;
    std::uint64_t evicted = 0;
};

}  // namespace detail

CaptureSender::CaptureSender(std::shared_ptr<detail::CaptureChannelState> state) : state_(std::move(state)) {}

CaptureSender::CaptureSender(const CaptureSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

CaptureSender::CaptureSender(CaptureSender&& other) noexcept : state_(std::move(other.state_)) {}

CaptureSender& CaptureSender::operator=(CaptureSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
}

CaptureSender::~CaptureSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->readable.notify_all();
}

SendOutcome CaptureSender::send(CapturedFrame frame) const {
    CapturedFrame evicted;  // released outside the lock
    bool made_room = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return SendOutcome::consumer_gone;
        if (state_->queue.size() >= kCaptureChannelCapacity) {
            evicted = std::move(state_->queue.front());
            state_->queue.pop_front();
            ++state_->evicted;
            made_room = true;
            state_->keep_spare_locked(evicted.data);
        }
        state_->queue.push_back(std::move(frame));
    }
    state_->readable.notify_one();
    return made_room ? SendOutcome::sent_evicting_oldest : SendOutcome::sent;
}

bool CaptureSender::consumer_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
}

std::vector<std::uint8_t> CaptureSender::spare_buffer() const {
    std::vector<std::uint8_t> buffer;
    std::lock_guard lock(state_->mutex);
    if (!state_->spares.empty()) {
        buffer = std::move(state_->spares.back());
        state_->spares.pop_back();
    }
    return buffer;
}

CaptureReceiver::CaptureReceiver(std::shared_ptr<detail::CaptureChannelState> state) : state_(std::move(state)) {}

CaptureReceiver& CaptureReceiver::operator=(CaptureReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

CaptureReceiver::~CaptureReceiver() { release(); }

void CaptureReceiver::release() {
    if (!state_) return;
    std::deque<CapturedFrame> left;
    std::vector<std::vector<std::uint8_t>> spares;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        left.swap(state_->queue);
        spares.swap(state_->spares);
    }
    state_.reset();
}

std::optional<CapturedFrame> CaptureReceiver::recv_until(base::Instant deadline, RecvFailure* why) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return state_->pop_locked(why, RecvFailure::timed_out);
}

std::optional<CapturedFrame> CaptureReceiver::try_recv(RecvFailure* why) {
    std::lock_guard lock(state_->mutex);
    return state_->pop_locked(why, RecvFailure::empty);
}

std::uint64_t CaptureReceiver::take_evicted() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->evicted, 0);
}

void CaptureReceiver::recycle(std::vector<std::uint8_t> buffer) {
    std::lock_guard lock(state_->mutex);
    state_->keep_spare_locked(buffer);
}

std::size_t CaptureReceiver::len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

std::pair<CaptureSender, CaptureReceiver> capture_channel() {
    auto state = std::make_shared<detail::CaptureChannelState>();
    return {CaptureSender(state), CaptureReceiver(state)};
}

}  // namespace halvern::capture
