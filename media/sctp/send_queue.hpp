#pragma once
// The outgoing side of every stream: messages waiting to be cut into DATA
// chunks, their sequence numbers, the buffered amount of each stream and of
// the association, and the low-threshold report.
//
// A message is cut into fragments only when it is sent, so its fragments get
// consecutive TSNs ("the TSNs ... MUST be strictly sequential", RFC 9260
// section 6.9): once a message has begun, the queue continues it before any
// other. Streams take turns, one message each, so one bulk stream does not
// hold back another's small messages.
//
// The buffered amount of a stream counts the bytes written on it that the
// peer has not acknowledged yet (queued or in flight) and that were not
// abandoned.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/common/time.hpp"
#include "media/sctp/error.hpp"
#include "media/sctp/events.hpp"
#include "media/sctp/reliability.hpp"
#include "media/sctp/tsn.hpp"

namespace pelago::sctp {

struct OutMessage {
    StreamId stream = 0;
    std::uint32_t ppid = 0;
    bool unordered = false;
    std::vector<std::uint8_t> data;
    std::size_t next_offset = 0;      // bytes already cut into chunks
    std::optional<std::uint16_t> ssn;  // given with the first fragment
    Instant expires_at;                // `not_happening()` without a lifetime
    std::optional<std::uint32_t> max_retransmits;
    std::size_t unacked = 0;  // bytes neither acknowledged nor abandoned
    bool abandoned = false;
    Tsn first_tsn = 0;  // of the first fragment, once sent

    [[nodiscard]] bool fully_cut() const { return next_offset == data.size(); }
};
using MessageRef = std::shared_ptr<OutMessage>;

struct Fragment {
    MessageRef message;
    std::size_t offset = 0;
    std::size_t length = 0;
    bool beginning = false;
    bool ending = false;
};

// Acknowledgement progress of one stream, for owners that watch whether the
// peer is still taking data.
struct AckProgress {
    std::uint64_t acked_bytes = 0;  // acknowledged on this stream since it opened
    std::optional<Instant> last_ack_at;
};

class SendQueue {
public:
    SendQueue(std::size_t capacity, std::size_t default_low_threshold, std::deque<Event>& events);

    // Streams exist once opened (by a write, by `open`, or by the peer's
    // data); `limit` is the negotiated outbound stream count.
    [[nodiscard]] bool has_stream(StreamId id) const { return streams_.contains(id); }
    void open(StreamId id);

    // Queues one whole message, or refuses it and takes nothing.
    [[nodiscard]] std::expected<void, SctpError> push(StreamId id, std::uint32_t ppid,
                                                      std::span<const std::uint8_t> data, Instant now);

    // The next fragment of at most `max_payload` bytes, from the message
    // begun last or, in turn, from the next stream with something to send.
    // Messages whose lifetime ran out before they were sent are dropped here.
    [[nodiscard]] std::optional<Fragment> next(std::size_t max_payload, Instant now);
    [[nodiscard]] bool has_data() const { return current_ != nullptr || queued_messages_ > 0; }

    // The peer acknowledged `bytes` of `message`.
    void acknowledged(const MessageRef& message, std::size_t bytes, Instant now);
    // The message is given up: its unsent rest leaves the queue and its
    // unacknowledged bytes leave the buffered amounts.
    void abandon(const MessageRef& message);

    void set_reliability(StreamId id, bool unordered, Reliability reliability);
    void set_low_threshold(StreamId id, std::size_t threshold);
    [[nodiscard]] std::size_t low_threshold(StreamId id) const;
    [[nodiscard]] std::size_t buffered_amount(StreamId id) const;
    [[nodiscard]] std::size_t total_buffered() const { return total_buffered_; }
    [[nodiscard]] AckProgress ack_progress(StreamId id) const;
    [[nodiscard]] std::optional<std::pair<bool, Reliability>> reliability(StreamId id) const;

    // Outgoing stream reset. A stream marked for reset takes no writes; it
    // is ready for the request once nothing of it waits to be sent.
    void mark_reset(StreamId id);
    [[nodiscard]] bool reset_marked(StreamId id) const;
    [[nodiscard]] bool ready_for_reset(StreamId id) const;
    // The reset completed: sequence numbers start again at 0, writes resume.
    void complete_reset(StreamId id);
    // The reset was refused: writes resume with the old sequence numbers.
    void cancel_reset(StreamId id);

    // Messages given up by their partial-reliability policy.
    [[nodiscard]] std::uint64_t abandoned_messages() const { return abandoned_; }

    // Drops everything (the association ended).
    void clear();

private:
    struct OutStream {
        std::deque<MessageRef> queue;
        std::uint16_t next_ssn = 0;
        bool unordered = false;
        Reliability reliability;
        std::size_t buffered = 0;
        std::size_t low_threshold = 0;
        AckProgress progress;
        bool reset_marked = false;
    };

    void release(OutStream& s, StreamId id, std::size_t bytes);
    OutStream& stream(StreamId id);

    std::map<StreamId, OutStream> streams_;
    std::size_t capacity_;
    std::size_t default_low_threshold_;
    std::deque<Event>& events_;
    std::size_t total_buffered_ = 0;
    std::size_t queued_messages_ = 0;
    std::uint64_t abandoned_ = 0;
    MessageRef current_;
    StreamId turn_ = 0;  // the stream whose message goes next, round robin
};

}  // namespace pelago::sctp
