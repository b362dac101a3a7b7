#pragma once
// Bookkeeping of stream resets (RFC 6525) for one association: this side's
// outgoing requests, one in flight at a time, and the peer's requests with
// their sequence numbers and deferred processing.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "media/sctp/chunk_reconfig.hpp"
#include "media/sctp/events.hpp"
#include "media/sctp/tsn.hpp"

namespace pelago::sctp {

struct StreamReset {
    // This side's outgoing resets.
    std::set<StreamId> wanted;  // marked, waiting for their queued data to leave
    struct InFlight {
        OutgoingResetRequest request;
        std::vector<StreamId> streams;
    };
    std::optional<InFlight> in_flight;
    std::uint32_t next_request_seq = 0;
    // The response sequence number to put in our next Outgoing SSN Reset
    // Request when it answers the peer's Incoming SSN Reset Request.
    std::optional<std::uint32_t> answer_to;

    // The peer's requests.
    std::uint32_t peer_next_request_seq = 0;
    std::optional<ReconfigResponse> last_response;  // repeated for a retransmitted request
    struct Deferred {
        std::uint32_t request_seq = 0;
        Tsn last_tsn = 0;
        std::vector<StreamId> streams;
    };
    std::optional<Deferred> deferred;

    // Responses and requests waiting for the next packet.
    std::vector<ReconfigParameter> to_send;
};

}  // namespace pelago::sctp
