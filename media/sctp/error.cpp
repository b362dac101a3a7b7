/*
 * Turns an SctpError into a fixed English phrase. The results are string literals, so they stay
 * valid for the whole run and must not be freed.
 */
#include "media/sctp/error.hpp"

namespace pelago::sctp {

const char* to_string(SctpError error) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new one without a phrase.
    switch (error) {
        case SctpError::StreamNotFound: return "stream not found";
        case SctpError::InvalidStream: return "invalid stream identifier";
        case SctpError::NotEstablished: return "association not established";
        case SctpError::StillSettingUp: return "association still being set up";
        case SctpError::Closed: return "association closed";
        case SctpError::MessageTooLarge: return "message larger than the maximum message size";
        case SctpError::SendBufferFull: return "send buffer full";
        case SctpError::StreamResetPending: return "stream reset pending";
        case SctpError::ResetUnsupported: return "the peer does not support stream reset";
        case SctpError::EmptyMessage: return "empty message";
        case SctpError::InvalidSnapInit: return "invalid SNAP INIT chunk";
        case SctpError::SnapNeedsBothInits: return "SNAP requires both local and remote INIT chunks";
        case SctpError::RandomUnavailable: return "random source unavailable";
    }
    // Reached when the value matches no case above, such as an arbitrary integer cast to the enum.
    return "unknown error";
}

}  // namespace pelago::sctp
