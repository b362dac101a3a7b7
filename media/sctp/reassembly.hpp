#pragma once
// The incoming side of every stream: DATA fragments joined into messages,
// ordered messages released in stream sequence order, unordered ones as soon
// as they are whole, and whole messages kept until the owner reads them
// (RFC 9260 section 6.5 and 6.9; RFC 3758 section 3.6 for FORWARD TSN;
// RFC 6525 section 5.2.2 for incoming stream resets).
//
// Bounds: a message longer than the receive limit is refused (the caller
// aborts), and `held_bytes` (fragments plus unread messages) is what the
// receive window is reduced by.
//
// Fragments are held in buffers from the association's pool and in map
// nodes kept for reuse (at most `kMaxSpareNodes`), so that a steady transfer
// allocates only the messages it hands out.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "media/sctp/buffer_pool.hpp"
#include "media/sctp/chunk_data.hpp"
#include "media/sctp/chunk_forward_tsn.hpp"
#include "media/sctp/events.hpp"
#include "media/sctp/tsn.hpp"

namespace pelago::sctp {

struct Message {
    StreamId stream = 0;
    std::uint32_t ppid = 0;
    bool unordered = false;
    std::vector<std::uint8_t> data;
};

class Reassembly {
public:
    static constexpr std::size_t kMaxSpareNodes = 1024;

    // Without a pool, fragment buffers are allocated and freed one by one.
    Reassembly(std::size_t max_message_size, std::deque<Event>& events);
    Reassembly(std::size_t max_message_size, std::deque<Event>& events, BufferPool& pool);
    Reassembly(const Reassembly&) = delete;
    Reassembly& operator=(const Reassembly&) = delete;

    enum class AddResult : std::uint8_t { Taken, TooLarge };
    // Takes one new DATA chunk (its TSN already unwrapped and new).
    [[nodiscard]] AddResult add(const DataChunk& chunk, Tsn tsn);

    // FORWARD TSN: fragments up to `new_cum` that cannot complete are
    // dropped, and each listed ordered stream moves past its sequence number,
    // delivering what is whole on the way. `TooLarge` when a message so
    // delivered passes the limit (the caller aborts).
    [[nodiscard]] AddResult forward(Tsn new_cum, std::span<const ForwardTsnChunk::Skipped> skipped);

    // An incoming reset that must wait for TSNs up to `last_tsn`: chunks of
    // these streams past it belong to the new stream and are parked.
    void defer_reset(std::span<const StreamId> streams, Tsn last_tsn);
    // Performs the reset: each stream's next sequence number is 0 again; the
    // parked chunks are taken as new.
    [[nodiscard]] AddResult reset(std::span<const StreamId> streams);

    [[nodiscard]] std::optional<Message> read(StreamId id);
    [[nodiscard]] std::size_t readable_messages(StreamId id) const;
    [[nodiscard]] bool has_stream(StreamId id) const { return streams_.contains(id); }
    void open(StreamId id) { streams_.try_emplace(id); }

    [[nodiscard]] std::size_t held_bytes() const { return held_; }
    [[nodiscard]] std::size_t held_fragments() const { return fragments_; }
    void clear();
    // Frees the spare map nodes (the association idles).
    void release_spares();

private:
    struct Fragment {
        std::uint16_t ssn = 0;
        std::uint32_t ppid = 0;
        bool beginning = false;
        bool ending = false;
        bool unordered = false;
        std::vector<std::uint8_t> data;
    };
    struct InStream {
        std::uint16_t next_ssn = 0;
        std::map<Tsn, Fragment> ordered;    // by TSN
        std::map<Tsn, Fragment> unordered;  // by TSN
        std::deque<Message> ready;
        std::optional<Tsn> reset_after;     // parked chunks wait for this TSN
        std::vector<std::pair<Tsn, Fragment>> parked;
    };

    AddResult take(StreamId id, InStream& s, Tsn tsn, Fragment f);
    AddResult deliver_ordered(StreamId id, InStream& s);
    AddResult try_unordered(StreamId id, InStream& s, std::map<Tsn, Fragment>::iterator at);
    // Joins the fragments [first, last] of a complete run into a message.
    AddResult complete(StreamId id, InStream& s, std::map<Tsn, Fragment>& from, std::map<Tsn, Fragment>::iterator first,
                       std::map<Tsn, Fragment>::iterator last, bool unordered);
    void push_ready(StreamId id, InStream& s, Message m);
    std::map<Tsn, Fragment>::iterator insert(std::map<Tsn, Fragment>& into, Tsn tsn, Fragment&& f);
    void recycle(std::map<Tsn, Fragment>::node_type&& node);
    // A message's buffer of its own size, the fragment's going back to the
    // pool: pool buffers have a packet's capacity, and many small unread
    // messages must not each hold a packet's worth.
    std::vector<std::uint8_t> own_copy(std::vector<std::uint8_t>&& fragment);
    void drop(std::map<Tsn, Fragment>& from, std::map<Tsn, Fragment>::iterator first,
              std::map<Tsn, Fragment>::iterator end);

    std::size_t max_message_size_;
    std::deque<Event>& events_;
    BufferPool own_pool_{0, 0};
    BufferPool& pool_;
    std::vector<std::map<Tsn, Fragment>::node_type> spare_nodes_;
    std::map<StreamId, InStream> streams_;
    std::size_t held_ = 0;
    std::size_t fragments_ = 0;
};

}  // namespace pelago::sctp
