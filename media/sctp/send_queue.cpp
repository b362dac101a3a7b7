/*
 * Holds written messages per stream, cuts them into fragments on demand and keeps the byte counts
 * that limit further writes. `push` copies a message into its stream's queue; `next` moves one at
 * a time into `current_` and cuts it until nothing is left. Fragments share ownership of their
 * message, so acknowledgement and abandonment find its `unacked` count long after it left the
 * queue. Bytes leave the buffered amounts through `release`, which also appends the low-threshold
 * event to the caller's `events_`.
 */
#include "media/sctp/send_queue.hpp"

#include <chrono>

namespace pelago::sctp {

SendQueue::SendQueue(std::size_t capacity, std::size_t default_low_threshold, std::deque<Event>& events)
    : capacity_(capacity), default_low_threshold_(default_low_threshold), events_(events) {}

// Creates the entry on first use, so every setter and `push` can open a stream; the const getters
// use `find` instead and leave the map unchanged.
SendQueue::OutStream& SendQueue::stream(StreamId id) {
    auto [it, inserted] = streams_.try_emplace(id);
    if (inserted) it->second.low_threshold = default_low_threshold_;
    return it->second;
}

void SendQueue::open(StreamId id) { stream(id); }

std::expected<void, SctpError> SendQueue::push(StreamId id, std::uint32_t ppid, std::span<const std::uint8_t> data,
                                               Instant now) {
    if (data.empty()) return std::unexpected(SctpError::EmptyMessage);
    auto& s = stream(id);
    if (s.reset_marked) return std::unexpected(SctpError::StreamResetPending);
    // The inner `min` keeps the unsigned subtraction from wrapping. With capacity 1000 and 900
    // buffered, 100 bytes fit and 101 are refused.
    if (data.size() > capacity_ - std::min(capacity_, total_buffered_)) {
        return std::unexpected(SctpError::SendBufferFull);
    }
    auto m = std::make_shared<OutMessage>();
    m->stream = id;
    m->ppid = ppid;
    // Order and reliability are copied at write time, so a later `set_reliability` affects only
    // messages written after it.
    m->unordered = s.unordered;
    m->data.assign(data.begin(), data.end());
    m->unacked = data.size();
    m->expires_at = not_happening();
    if (s.reliability.kind == ReliabilityKind::MaxLifetime) {
        m->expires_at = now + std::chrono::milliseconds(s.reliability.value);
    } else if (s.reliability.kind == ReliabilityKind::MaxRetransmits) {
        m->max_retransmits = s.reliability.value;
    }
    s.queue.push_back(std::move(m));
    s.buffered += data.size();
    total_buffered_ += data.size();
    ++queued_messages_;
    return {};
}

std::optional<Fragment> SendQueue::next(std::size_t max_payload, Instant now) {
    if (max_payload == 0) return std::nullopt;
    while (!current_) {
        if (queued_messages_ == 0) return std::nullopt;
        auto it = streams_.lower_bound(turn_);
        // Starts at the first stream at or after `turn_` and wraps once: with streams 1 and 3 and
        // `turn_` 2 it tries 3, then 1.
        for (std::size_t tried = 0; tried <= streams_.size(); ++tried) {
            if (it == streams_.end()) it = streams_.begin();
            if (!it->second.queue.empty()) break;
            ++it;
        }
        if (it == streams_.end() || it->second.queue.empty()) return std::nullopt;
        auto& s = it->second;
        MessageRef m = std::move(s.queue.front());
        s.queue.pop_front();
        --queued_messages_;
        // Moves on before the lifetime check, so an expired message also uses up its stream's
        // turn.
        turn_ = static_cast<StreamId>(it->first + 1);
        if (now >= m->expires_at) {
            // Its lifetime ran out before it was ever sent: drop it without
            // spending a TSN or a sequence number.
            m->abandoned = true;
            ++abandoned_;
            release(s, it->first, m->unacked);
            m->unacked = 0;
            continue;
        }
        // Numbered only when sending begins, so dropped messages leave no gap in the sequence; the
        // 16-bit counter wraps from 65535 to 0.
        if (!m->unordered) m->ssn = s.next_ssn++;
        current_ = std::move(m);
    }
    Fragment f;
    f.message = current_;
    f.offset = current_->next_offset;
    // 2500 bytes at a `max_payload` of 1000 give lengths 1000, 1000 and 500, the last with
    // `ending` set.
    f.length = std::min(max_payload, current_->data.size() - current_->next_offset);
    f.beginning = f.offset == 0;
    current_->next_offset += f.length;
    f.ending = current_->fully_cut();
    if (f.ending) current_.reset();
    return f;
}

void SendQueue::release(OutStream& s, StreamId id, std::size_t bytes) {
    if (bytes == 0) return;
    std::size_t before = s.buffered;
    s.buffered -= std::min(bytes, s.buffered);
    total_buffered_ -= std::min(bytes, total_buffered_);
    // Fires only on the crossing: with threshold 100, going from 150 to 90 reports once, and from
    // 90 to 40 not again.
    if (before > s.low_threshold && s.buffered <= s.low_threshold) events_.emplace_back(std::in_place_type<event::BufferedAmountLow>, id);
}

void SendQueue::acknowledged(const MessageRef& message, std::size_t bytes, Instant now) {
    auto it = streams_.find(message->stream);
    // An abandoned message has `unacked` 0, so a late acknowledgement cannot release its bytes a
    // second time.
    bytes = std::min(bytes, message->unacked);
    message->unacked -= bytes;
    if (it == streams_.end()) return;
    it->second.progress.acked_bytes += bytes;
    it->second.progress.last_ack_at = now;
    release(it->second, message->stream, bytes);
}

void SendQueue::abandon(const MessageRef& message) {
    if (message->abandoned) return;
    message->abandoned = true;
    ++abandoned_;
    // Makes `fully_cut` true; together with clearing `current_`, this stops `next` from cutting
    // the rest.
    message->next_offset = message->data.size();
    if (current_ == message) current_.reset();
    auto it = streams_.find(message->stream);
    std::size_t bytes = message->unacked;
    message->unacked = 0;
    if (it != streams_.end()) release(it->second, message->stream, bytes);
}

void SendQueue::set_reliability(StreamId id, bool unordered, Reliability reliability) {
    auto& s = stream(id);
    s.unordered = unordered;
    s.reliability = reliability;
}

void SendQueue::set_low_threshold(StreamId id, std::size_t threshold) { stream(id).low_threshold = threshold; }

std::size_t SendQueue::low_threshold(StreamId id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? default_low_threshold_ : it->second.low_threshold;
}

std::size_t SendQueue::buffered_amount(StreamId id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? 0 : it->second.buffered;
}

AckProgress SendQueue::ack_progress(StreamId id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? AckProgress{} : it->second.progress;
}

std::optional<std::pair<bool, Reliability>> SendQueue::reliability(StreamId id) const {
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::nullopt;
    return std::pair{it->second.unordered, it->second.reliability};
}

void SendQueue::mark_reset(StreamId id) { stream(id).reset_marked = true; }

bool SendQueue::reset_marked(StreamId id) const {
    auto it = streams_.find(id);
    return it != streams_.end() && it->second.reset_marked;
}

// Sent but unacknowledged bytes do not hold this back; only queued messages and a partly cut
// `current_` do.
bool SendQueue::ready_for_reset(StreamId id) const {
    auto it = streams_.find(id);
    if (it == streams_.end()) return true;
    return it->second.queue.empty() && !(current_ && current_->stream == id);
}

void SendQueue::complete_reset(StreamId id) {
    auto& s = stream(id);
    s.next_ssn = 0;
    s.reset_marked = false;
}

void SendQueue::cancel_reset(StreamId id) { stream(id).reset_marked = false; }

// Bypasses `release`, so no low-threshold events are raised; the `abandoned_` total is kept.
void SendQueue::clear() {
    streams_.clear();
    current_.reset();
    total_buffered_ = 0;
    queued_messages_ = 0;
}

}  // namespace pelago::sctp
