// Stream reset (RFC 6525): this side's Outgoing SSN Reset Requests for the
// streams it closes, and the peer's requests, with deferred processing while
// TSNs before the peer's last assigned one are still missing.
#include "media/sctp/association.hpp"
#include "media/common/log.hpp"

namespace pelago::sctp {

// Only records the wish: start_pending_resets builds the request later. A second call for a stream
// that is still pending succeeds and changes nothing, so a caller may repeat it.
std::expected<void, SctpError> Association::reset_stream(StreamId id) {
    if (state_ == State::Closed) return std::unexpected(SctpError::Closed);
    if (state_ != State::Established) return std::unexpected(SctpError::NotEstablished);
    if (!reconfig_) return std::unexpected(SctpError::ResetUnsupported);
    if (!has_stream(id)) return std::unexpected(SctpError::StreamNotFound);
    if (reset_pending(id)) return {};
    send_queue_.mark_reset(id);
    reset_.wanted.insert(id);
    return {};
}

// A stream is pending from the moment it enters wanted until a final response clears in_flight; an
// InProgress response leaves it pending.
bool Association::reset_pending(StreamId id) const {
    if (reset_.wanted.contains(id)) return true;
    if (!reset_.in_flight) return false;
    const auto& s = reset_.in_flight->streams;
    return std::find(s.begin(), s.end(), id) != s.end();
}

// One request is in flight at a time, so streams wanted meanwhile collect for a later one. A
// stream the send queue does not call ready stays in wanted and is looked at again on the next
// call.
void Association::start_pending_resets(Instant now) {
    if (reset_.in_flight || reset_.wanted.empty() || state_ != State::Established) return;
    std::vector<StreamId> ready;
    for (auto id : reset_.wanted) {
        if (send_queue_.ready_for_reset(id)) ready.push_back(id);
    }
    if (ready.empty()) return;
    OutgoingResetRequest r;
    r.request_seq = reset_.next_request_seq++;
    // If handle_incoming_request has set answer_to, this request doubles as the answer to the
    // peer's. Otherwise the field names the last peer request taken: with peer_next_request_seq at
    // 8 it is 7.
    r.response_seq = reset_.answer_to.value_or(reset_.peer_next_request_seq - 1);
    reset_.answer_to.reset();
    // The peer must have all data up to this TSN before it resets: with next_tsn at 101 this sends
    // 100.
    r.last_assigned_tsn = wire_tsn(rtx_->next_tsn() - 1);
    r.streams = ready;
    for (auto id : ready) reset_.wanted.erase(id);
    PELAGO_DEBUG("pelago::sctp", config_.log_session, "outgoing stream reset requested", {"streams", ready.size()},
                 {"request_seq", r.request_seq});
    // A copy is queued first, because r is moved into in_flight on the next line and kept there
    // for retransmission.
    reset_.to_send.emplace_back(r);
    reset_.in_flight = StreamReset::InFlight{std::move(r), std::move(ready)};
    reconfig_timer_.stop();
    reconfig_timer_.start(now + rto_.rto());
}

bool Association::on_reconfig(const ReconfigChunk& c, Instant now) {
    if (state_ == State::CookieWait || state_ == State::CookieEchoed || !tracker_) return true;
    for (const auto& p : c.parameters) {
        if (const auto* r = std::get_if<OutgoingResetRequest>(&p)) {
            handle_outgoing_request(*r, now);
        } else if (const auto* r = std::get_if<IncomingResetRequest>(&p)) {
            handle_incoming_request(*r);
        } else if (const auto* r = std::get_if<ReconfigResponse>(&p)) {
            handle_reconfig_response(*r, now);
        } else if (const auto* r = std::get_if<SsnTsnResetRequest>(&p)) {
            // A denied request still uses up its sequence number; without the increment the peer's
            // next reset request would be refused as out of sequence.
            if (r->request_seq == reset_.peer_next_request_seq) {
                ++reset_.peer_next_request_seq;
                respond(r->request_seq, ReconfigResult::Denied);
            }
        } else if (const auto* r = std::get_if<AddStreamsRequest>(&p)) {
            if (r->request_seq == reset_.peer_next_request_seq) {
                ++reset_.peer_next_request_seq;
                respond(r->request_seq, ReconfigResult::Denied);
            }
        }
    }
    return true;
}

void Association::respond(std::uint32_t seq, ReconfigResult result) {
    ReconfigResponse r{seq, static_cast<std::uint32_t>(result), std::nullopt, std::nullopt};
    // InProgress is not final, so it is not remembered. A final result is stored before the bound
    // below is checked, so an answer dropped for lack of room can still be repeated when the peer
    // retransmits.
    if (result != ReconfigResult::InProgress) reset_.last_response = r;
    // Answers wait for the next packet; a peer that floods requests between
    // two of them is answered for the first few only.
    if (reset_.to_send.size() < kMaxQueuedControl) reset_.to_send.emplace_back(r);
}

// Repeats are sorted out before new requests. With peer_next_request_seq at 8, a repeat of 7 gets
// the stored answer if that answer is still the last one, 8 is taken and moves the counter to 9,
// and 10 is refused.
void Association::handle_outgoing_request(const OutgoingResetRequest& r, Instant now) {
    (void)now;
    // A deferred request has already moved the counter but has no final answer yet, so its
    // retransmission must be caught here or the sequence check would refuse it.
    if (reset_.deferred && reset_.deferred->request_seq == r.request_seq) {
        respond(r.request_seq, ReconfigResult::InProgress);
        return;
    }
    if (r.request_seq + 1 == reset_.peer_next_request_seq && reset_.last_response &&
        reset_.last_response->response_seq == r.request_seq) {
        if (reset_.to_send.size() < kMaxQueuedControl) reset_.to_send.emplace_back(*reset_.last_response);  // a retransmitted request
        return;
    }
    if (r.request_seq != reset_.peer_next_request_seq) {
        respond(r.request_seq, ReconfigResult::ErrorBadSequenceNumber);
        return;
    }
    // Refused before the counter moves, so the peer can use the same number again once the
    // deferred reset is finished.
    if (reset_.deferred) {
        respond(r.request_seq, ReconfigResult::ErrorRequestAlreadyInProgress);
        return;
    }
    ++reset_.peer_next_request_seq;
    // Only streams that can exist: a list of made-up ids must not make this
    // side keep state for them.
    OutgoingResetRequest req = r;
    std::erase_if(req.streams, [&](StreamId id) { return id >= inbound_streams_; });
    // With 16 inbound streams, {3, 20} becomes {3} and {20} becomes empty. The second case must
    // stop here, because an empty list stands for all streams in RFC 6525; a list that arrived
    // empty goes on unchanged.
    if (!r.streams.empty() && req.streams.empty()) {
        respond(r.request_seq, ReconfigResult::SuccessNothingToDo);
        return;
    }
    handle_valid_outgoing_request(req);
}

void Association::handle_valid_outgoing_request(const OutgoingResetRequest& r) {
    const Tsn last = tracker_->unwrap(r.last_assigned_tsn);
    // With the cumulative TSN at 100, a last TSN of 100 resets at once, while 103 is deferred
    // because not everything up to 103 has arrived.
    if (last > tracker_->cumulative()) {
        // "deferred reset processing": TSNs before the peer's last one are
        // still on their way.
        reset_.deferred = StreamReset::Deferred{r.request_seq, last, r.streams};
        reassembly_.defer_reset(r.streams, last);
        respond(r.request_seq, ReconfigResult::InProgress);
        return;
    }
    if (reassembly_.reset(r.streams) == Reassembly::AddResult::TooLarge) {
        abort_message_too_large();
        return;
    }
    for (auto id : r.streams) {
        PELAGO_DEBUG("pelago::sctp", config_.log_session, "the peer reset its outgoing stream", {"stream", id});
        emit<event::StreamFinished>(id);
    }
    respond(r.request_seq, ReconfigResult::SuccessPerformed);
}

// Requires reset_.deferred to be set. Clearing it means that a later retransmission of the request
// gets the stored SuccessPerformed instead of InProgress.
void Association::finish_deferred_reset() {
    auto d = std::move(*reset_.deferred);
    reset_.deferred.reset();
    if (reassembly_.reset(d.streams) == Reassembly::AddResult::TooLarge) {
        abort_message_too_large();
        return;
    }
    for (auto id : d.streams) emit<event::StreamFinished>(id);
    respond(d.request_seq, ReconfigResult::SuccessPerformed);
    sack_now_ = true;
}

// The peer asks this side to reset its own outgoing streams, so they go through wanted just as in
// reset_stream.
void Association::handle_incoming_request(const IncomingResetRequest& r) {
    if (r.request_seq + 1 == reset_.peer_next_request_seq && reset_.last_response &&
        reset_.last_response->response_seq == r.request_seq) {
        if (reset_.to_send.size() < kMaxQueuedControl) reset_.to_send.emplace_back(*reset_.last_response);
        return;
    }
    if (r.request_seq != reset_.peer_next_request_seq) {
        respond(r.request_seq, ReconfigResult::ErrorBadSequenceNumber);
        return;
    }
    ++reset_.peer_next_request_seq;
    bool any = false;
    for (auto id : r.streams) {
        // The insert below makes reset_pending true, so an id listed twice is handled once.
        if (!has_stream(id) || reset_pending(id)) continue;
        send_queue_.mark_reset(id);
        reset_.wanted.insert(id);
        emit<event::StreamStopped>(id);
        any = true;
    }
    if (!any) {
        respond(r.request_seq, ReconfigResult::SuccessNothingToDo);
        return;
    }
    // Our Outgoing SSN Reset Request is the answer; until it goes out, a
    // retransmitted request is told the work is done.
    reset_.answer_to = r.request_seq;
    reset_.last_response = ReconfigResponse{r.request_seq, static_cast<std::uint32_t>(ReconfigResult::SuccessPerformed),
                                            std::nullopt, std::nullopt};
}

void Association::handle_reconfig_response(const ReconfigResponse& r, Instant now) {
    if (!reset_.in_flight || r.response_seq != reset_.in_flight->request.request_seq) return;
    auto result = static_cast<ReconfigResult>(r.result);
    if (result == ReconfigResult::InProgress) {
        // The peer waits for TSNs; ask again after a while.
        reconfig_timer_.stop();
        reconfig_timer_.start(now + rto_.rto());
        return;
    }
    auto done = std::move(*reset_.in_flight);
    // Clearing in_flight lets start_pending_resets send the streams gathered in wanted meanwhile,
    // after a refusal as well as after a success.
    reset_.in_flight.reset();
    reconfig_timer_.stop();
    const bool ok = result == ReconfigResult::SuccessPerformed || result == ReconfigResult::SuccessNothingToDo;
    for (auto id : done.streams) {
        if (ok) {
            send_queue_.complete_reset(id);
            PELAGO_DEBUG("pelago::sctp", config_.log_session, "outgoing stream reset complete", {"stream", id});
            emit<event::StreamResetComplete>(id);
        } else {
            send_queue_.cancel_reset(id);
            PELAGO_DEBUG("pelago::sctp", config_.log_session, "the peer refused the stream reset",
                         {"stream", id}, {"result", r.result});
            emit<event::StreamResetFailed>(id);
        }
    }
}

void Association::on_reconfig_timer(Instant now) {
    reconfig_timer_.at.reset();
    if (!reset_.in_flight) return;
    if (count_error(now, "stream reset retransmission")) return;
    // The request goes out again with its old sequence number, by which the peer can tell a repeat
    // from a new request.
    reset_.to_send.emplace_back(reset_.in_flight->request);
    reconfig_timer_.at = now + rto_.rto();
}

}  // namespace pelago::sctp
