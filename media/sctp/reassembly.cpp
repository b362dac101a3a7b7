/*
 * Joins DATA chunks into messages and queues them per stream until they are read. A chunk is
 * copied into a fragment, then parked behind a pending reset, delivered at once if it is a whole
 * message whose turn it is, or stored by TSN until a consecutive run from beginning to ending
 * exists. Forwarding and resets move the expected sequence number and may release waiting
 * messages. All paths share two counters, held bytes and held fragments, so what stores or removes
 * data must adjust them. TooLarge is passed up to the caller.
 */
#include "media/sctp/reassembly.hpp"

#include <iterator>

namespace pelago::sctp {

Reassembly::Reassembly(std::size_t max_message_size, std::deque<Event>& events)
    : max_message_size_(max_message_size), events_(events), pool_(own_pool_) {}

Reassembly::Reassembly(std::size_t max_message_size, std::deque<Event>& events, BufferPool& pool)
    : max_message_size_(max_message_size), events_(events), pool_(pool) {}

Reassembly::AddResult Reassembly::add(const DataChunk& chunk, Tsn tsn) {
    Fragment f;
    f.ssn = chunk.ssn;
    f.ppid = chunk.ppid;
    f.beginning = chunk.beginning;
    f.ending = chunk.ending;
    f.unordered = chunk.unordered;
    f.data = pool_.take();
    f.data.assign(chunk.payload.begin(), chunk.payload.end());
    // Creates the stream on its first chunk.
    auto& s = streams_[chunk.stream_id];
    return take(chunk.stream_id, s, tsn, std::move(f));
}

Reassembly::AddResult Reassembly::take(StreamId id, InStream& s, Tsn tsn, Fragment f) {
    if (f.data.size() > max_message_size_) return AddResult::TooLarge;
    // Chunks past the reset point number their messages from 0 again, so they must not mix with
    // the old stream's. They count as held while parked.
    if (s.reset_after && tsn > *s.reset_after) {
        held_ += f.data.size();
        ++fragments_;
        s.parked.emplace_back(tsn, std::move(f));
        return AddResult::Taken;
    }
    // A message in one chunk needs no map node. The fragment counter is not touched, and
    // push_ready counts the bytes.
    if (f.beginning && f.ending) {
        if (f.unordered) {
            push_ready(id, s, Message{id, f.ppid, true, own_copy(std::move(f.data))});
            return AddResult::Taken;
        }
        if (f.ssn == s.next_ssn) {
            push_ready(id, s, Message{id, f.ppid, false, own_copy(std::move(f.data))});
            ++s.next_ssn;
            // Later messages may have been waiting for this one.
            return deliver_ordered(id, s);
        }
    }
    // Counted before the insertion, which relies on the TSN being new: a duplicate would be
    // counted without being stored.
    held_ += f.data.size();
    ++fragments_;
    if (f.unordered) {
        return try_unordered(id, s, insert(s.unordered, tsn, std::move(f)));
    }
    insert(s.ordered, tsn, std::move(f));
    return deliver_ordered(id, s);
}

// Delivers from the lowest TSN for as long as the next message is whole. With next_ssn 0 and TSNs
// 10 (beginning) and 12 (a whole message, number 1) held, the arrival of 11 (ending) releases both
// messages and leaves next_ssn at 2.
Reassembly::AddResult Reassembly::deliver_ordered(StreamId id, InStream& s) {
    while (!s.ordered.empty()) {
        auto first = s.ordered.begin();
        const Fragment& f = first->second;
        if (ssn_less(f.ssn, s.next_ssn)) {
            // Left behind by a skip: it can never be delivered.
            drop(s.ordered, first, std::next(first));
            continue;
        }
        // The lowest fragment belongs to a later message, or the start of this one has not
        // arrived.
        if (f.ssn != s.next_ssn || !f.beginning) return AddResult::Taken;
        auto last = first;
        std::size_t size = last->second.data.size();
        while (!last->second.ending) {
            auto n = std::next(last);
            if (n == s.ordered.end() || n->first != last->first + 1 || n->second.ssn != f.ssn) {
                // An unfinished message already over the limit is refused now, not when its end
                // arrives: with a limit of 1000, two fragments of 600 bytes are enough.
                return size > max_message_size_ ? AddResult::TooLarge : AddResult::Taken;
            }
            last = n;
            size += last->second.data.size();
        }
        if (complete(id, s, s.ordered, first, last, false) == AddResult::TooLarge) return AddResult::TooLarge;
        ++s.next_ssn;
    }
    return AddResult::Taken;
}

// Only the run through the new fragment can have become whole, so the search starts there: back to
// a beginning, then on to an ending. With 20 (beginning) and 22 (ending) held, the arrival of 21
// joins all three.
Reassembly::AddResult Reassembly::try_unordered(StreamId id, InStream& s, std::map<Tsn, Fragment>::iterator at) {
    auto first = at;
    while (!first->second.beginning) {
        if (first == s.unordered.begin()) return AddResult::Taken;
        auto p = std::prev(first);
        if (p->first + 1 != first->first) return AddResult::Taken;
        first = p;
    }
    auto last = first;
    std::size_t size = last->second.data.size();
    while (!last->second.ending) {
        auto n = std::next(last);
        // A gap in the TSNs or the beginning of another message ends the run before its ending was
        // found.
        if (n == s.unordered.end() || n->first != last->first + 1 || n->second.beginning) {
            return size > max_message_size_ ? AddResult::TooLarge : AddResult::Taken;
        }
        last = n;
        size += last->second.data.size();
    }
    return complete(id, s, s.unordered, first, last, true);
}

Reassembly::AddResult Reassembly::complete(StreamId id, InStream& s, std::map<Tsn, Fragment>& from,
                                           std::map<Tsn, Fragment>::iterator first,
                                           std::map<Tsn, Fragment>::iterator last, bool unordered) {
    auto end = std::next(last);
    std::size_t size = 0;
    for (auto it = first; it != end; ++it) size += it->second.data.size();
    // Checked before anything changes, so a refused message keeps its fragments and the counters
    // stay right.
    if (size > max_message_size_) return AddResult::TooLarge;
    Message m{id, first->second.ppid, unordered, {}};
    m.data.reserve(size);
    for (auto it = first; it != end; ++it) m.data.insert(m.data.end(), it->second.data.begin(), it->second.data.end());
    // Takes the fragments' bytes off the held count; push_ready adds the same number back for the
    // message.
    drop(from, first, end);
    push_ready(id, s, std::move(m));
    return AddResult::Taken;
}

std::map<Tsn, Reassembly::Fragment>::iterator Reassembly::insert(std::map<Tsn, Fragment>& into, Tsn tsn,
                                                                 Fragment&& f) {
    if (spare_nodes_.empty()) return into.emplace(tsn, std::move(f)).first;
    auto node = std::move(spare_nodes_.back());
    spare_nodes_.pop_back();
    // A node outside a map lets its key be changed, so the old allocation serves a new TSN.
    node.key() = tsn;
    node.mapped() = std::move(f);
    auto r = into.insert(std::move(node));
    // The TSN was present already: the stored fragment stays, and the node goes back to the
    // spares.
    if (!r.inserted) recycle(std::move(r.node));
    return r.position;
}

std::vector<std::uint8_t> Reassembly::own_copy(std::vector<std::uint8_t>&& fragment) {
    std::vector<std::uint8_t> out(fragment.begin(), fragment.end());
    pool_.give(std::move(fragment));
    return out;
}

void Reassembly::recycle(std::map<Tsn, Fragment>::node_type&& node) {
    pool_.give(std::move(node.mapped().data));
    // Leaves the spare node without bytes of its own. Past the limit the node is not kept and is
    // freed by the caller.
    node.mapped().data = {};
    if (spare_nodes_.size() < kMaxSpareNodes) spare_nodes_.push_back(std::move(node));
}

void Reassembly::drop(std::map<Tsn, Fragment>& from, std::map<Tsn, Fragment>::iterator first,
                      std::map<Tsn, Fragment>::iterator end) {
    while (first != end) {
        // Taken first, because the iterator cannot be advanced once its node is extracted.
        auto next = std::next(first);
        held_ -= first->second.data.size();
        --fragments_;
        recycle(from.extract(first));
        first = next;
    }
}

void Reassembly::push_ready(StreamId id, InStream& s, Message m) {
    held_ += m.data.size();
    bool was_empty = s.ready.empty();
    s.ready.push_back(std::move(m));
    // One event covers all messages that arrive until the queue is empty again, so an owner that
    // stops reading early gets no further event for the rest.
    if (was_empty) events_.emplace_back(std::in_place_type<event::StreamReadable>, id);
}

Reassembly::AddResult Reassembly::forward(Tsn new_cum, std::span<const ForwardTsnChunk::Skipped> skipped) {
    for (auto& [id, s] : streams_) {
        // Unordered fragments up to the new cumulative TSN whose message
        // misses a TSN at or below it can never complete; a message that
        // runs on past the new cumulative TSN still can.
        auto it = s.unordered.begin();
        while (it != s.unordered.end() && it->first <= new_cum) {
            auto first = it;
            auto last = it;
            while (!last->second.ending) {
                auto n = std::next(last);
                if (n == s.unordered.end() || n->first != last->first + 1 || n->second.beginning) break;
                last = n;
            }
            it = std::next(last);
            // Without a beginning, the TSN before the run was skipped. Without an ending, the run
            // is lost if it stops below new_cum: for new_cum 30, a run 28 to 29 is dropped, while
            // 29 to 30 may go on with 31.
            const bool dead = !first->second.beginning || (!last->second.ending && last->first < new_cum);
            if (dead) drop(s.unordered, first, it);
        }
    }
    for (const auto& sk : skipped) {
        auto it = streams_.find(sk.stream_id);
        if (it == streams_.end()) continue;
        auto& s = it->second;
        // The stream is already past this number; going on would move next_ssn backwards.
        if (ssn_less(sk.ssn, s.next_ssn)) continue;
        // Deliver what is whole up to the skipped number, drop the rest of it.
        while (!s.ordered.empty()) {
            auto first = s.ordered.begin();
            std::uint16_t ssn = first->second.ssn;
            // Messages after the skipped number are left for deliver_ordered below. For example,
            // with next_ssn 3 and a skip to 5, a whole 4 is delivered, a partial 5 is dropped, and
            // next_ssn becomes 6.
            if (ssn_less(sk.ssn, ssn)) break;
            auto last = first;
            bool whole = first->second.beginning;
            while (whole && !last->second.ending) {
                auto n = std::next(last);
                if (n == s.ordered.end() || n->first != last->first + 1 || n->second.ssn != ssn) {
                    whole = false;
                    break;
                }
                last = n;
            }
            if (whole) {
                // A refused message stays where it is: stop, or it would be
                // found again and again.
                if (complete(it->first, s, s.ordered, first, last, false) == AddResult::TooLarge) {
                    return AddResult::TooLarge;
                }
            } else {
                // Covers all held fragments of this message, also those behind a gap.
                auto end = first;
                while (end != s.ordered.end() && end->second.ssn == ssn) ++end;
                drop(s.ordered, first, end);
            }
        }
        // The cast wraps 65535 to 0.
        s.next_ssn = static_cast<std::uint16_t>(sk.ssn + 1);
        if (deliver_ordered(it->first, s) == AddResult::TooLarge) return AddResult::TooLarge;
    }
    return AddResult::Taken;
}

void Reassembly::defer_reset(std::span<const StreamId> streams, Tsn last_tsn) {
    // An empty list means all streams that exist at this point. A listed stream is created if
    // needed, so that its later chunks can be parked.
    if (streams.empty()) {
        for (auto& [id, s] : streams_) s.reset_after = last_tsn;
        return;
    }
    for (auto id : streams) streams_[id].reset_after = last_tsn;
}

// Ordered fragments of the old stream are dropped, while unread messages and unordered fragments
// stay. An empty list again means all existing streams.
Reassembly::AddResult Reassembly::reset(std::span<const StreamId> streams) {
    std::vector<StreamId> ids(streams.begin(), streams.end());
    if (ids.empty()) {
        for (auto& [id, s] : streams_) ids.push_back(id);
    }
    AddResult result = AddResult::Taken;
    for (auto id : ids) {
        auto& s = streams_[id];
        s.next_ssn = 0;
        // Must come before the parked chunks are taken, or they would be parked again.
        s.reset_after.reset();
        drop(s.ordered, s.ordered.begin(), s.ordered.end());
        auto parked = std::move(s.parked);
        s.parked.clear();
        for (auto& [tsn, f] : parked) {
            // take counts each parked chunk afresh, so its first count is removed.
            held_ -= f.data.size();
            --fragments_;
            // The result is remembered and the loop goes on, so the remaining chunks and streams
            // are still handled.
            if (take(id, s, tsn, std::move(f)) == AddResult::TooLarge) result = AddResult::TooLarge;
        }
    }
    return result;
}

std::optional<Message> Reassembly::read(StreamId id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.ready.empty()) return std::nullopt;
    Message m = std::move(it->second.ready.front());
    it->second.ready.pop_front();
    // Reading is what lowers the held bytes of a delivered message.
    held_ -= m.data.size();
    return m;
}

std::size_t Reassembly::readable_messages(StreamId id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? 0 : it->second.ready.size();
}

// Spare nodes are kept; release_spares frees those.
void Reassembly::clear() {
    streams_.clear();
    held_ = 0;
    fragments_ = 0;
}

// Swapping with a temporary also frees the vector's own storage, which clear() would keep.
void Reassembly::release_spares() { std::vector<std::map<Tsn, Fragment>::node_type>().swap(spare_nodes_); }

}  // namespace pelago::sctp
