#pragma once
// RE-CONFIG (RFC 6525 section 3.1): type 130, one or two parameters.
//
//   Outgoing SSN Reset Request (13, section 4.1):
//     | Re-configuration Request Sequence Number  |
//     | Re-configuration Response Sequence Number |
//     | Sender's Last Assigned TSN                |
//     | Stream Number 1 (16) | Stream Number 2 ... |
//   Incoming SSN Reset Request (14, section 4.2):
//     | Re-configuration Request Sequence Number  | Stream numbers ...
//   SSN/TSN Reset Request (15, section 4.3):
//     | Re-configuration Request Sequence Number  |
//   Re-configuration Response (16, section 4.4):
//     | Re-configuration Response Sequence Number |
//     | Result                                    |
//     | Sender's Next TSN (optional)              |
//     | Receiver's Next TSN (optional)            |
//   Add Outgoing Streams (17) / Add Incoming Streams (18), section 4.5/4.6:
//     | Re-configuration Request Sequence Number  |
//     | Number of new streams (16) | Reserved (16) |

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "media/common/bytes.hpp"
#include "media/sctp/codec_error.hpp"

namespace pelago::sctp {

enum class ReconfigResult : std::uint32_t {
    SuccessNothingToDo = 0,
    SuccessPerformed = 1,
    Denied = 2,
    ErrorWrongSsn = 3,
    ErrorRequestAlreadyInProgress = 4,
    ErrorBadSequenceNumber = 5,
    InProgress = 6,
};

struct OutgoingResetRequest {
    static constexpr std::uint16_t kType = 13;
    std::uint32_t request_seq = 0;
    std::uint32_t response_seq = 0;
    std::uint32_t last_assigned_tsn = 0;
    std::vector<std::uint16_t> streams;  // empty: every stream
    friend bool operator==(const OutgoingResetRequest&, const OutgoingResetRequest&) = default;
};

struct IncomingResetRequest {
    static constexpr std::uint16_t kType = 14;
    std::uint32_t request_seq = 0;
    std::vector<std::uint16_t> streams;
    friend bool operator==(const IncomingResetRequest&, const IncomingResetRequest&) = default;
};

struct SsnTsnResetRequest {
    static constexpr std::uint16_t kType = 15;
    std::uint32_t request_seq = 0;
    friend bool operator==(const SsnTsnResetRequest&, const SsnTsnResetRequest&) = default;
};

struct ReconfigResponse {
    static constexpr std::uint16_t kType = 16;
    std::uint32_t response_seq = 0;
    std::uint32_t result = 0;  // a `ReconfigResult`, or a value this side does not know
    std::optional<std::uint32_t> sender_next_tsn;
    std::optional<std::uint32_t> receiver_next_tsn;
    friend bool operator==(const ReconfigResponse&, const ReconfigResponse&) = default;
};

struct AddStreamsRequest {
    static constexpr std::uint16_t kOutgoingType = 17;
    static constexpr std::uint16_t kIncomingType = 18;
    bool incoming = false;
    std::uint32_t request_seq = 0;
    std::uint16_t new_streams = 0;
    friend bool operator==(const AddStreamsRequest&, const AddStreamsRequest&) = default;
};

using ReconfigParameter = std::variant<OutgoingResetRequest, IncomingResetRequest, SsnTsnResetRequest,
                                       ReconfigResponse, AddStreamsRequest>;

struct ReconfigChunk {
    static constexpr std::uint8_t kType = 130;
    std::vector<ReconfigParameter> parameters;  // one or two

    void encode(be::Appender& w) const;
    friend bool operator==(const ReconfigChunk&, const ReconfigChunk&) = default;
};

[[nodiscard]] std::expected<ReconfigChunk, CodecError> decode_reconfig(std::span<const std::uint8_t> value,
                                                                       std::size_t offset);

}  // namespace pelago::sctp
