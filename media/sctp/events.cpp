/*
 * Turns lost reasons and events into text. An event goes through std::visit, which picks the
 * overload for the alternative it holds; a lost association calls the LostReason version for its
 * reason, and the events that carry just a stream id share one helper.
 */
#include "media/sctp/events.hpp"

namespace pelago::sctp {

const char* to_string(LostReason reason) {
    switch (reason) {
        case LostReason::InitFailed: return "InitFailed";
        case LostReason::TooManyRetransmissions: return "TooManyRetransmissions";
        case LostReason::AbortedByPeer: return "AbortedByPeer";
        case LostReason::ProtocolViolation: return "ProtocolViolation";
        case LostReason::ShutdownComplete: return "ShutdownComplete";
        case LostReason::LocalAbort: return "LocalAbort";
    }
    // Reached by a value outside the enumerators, such as one made with a cast; each named reason
    // has returned above.
    return "Unknown";
}

std::string to_string(const Event& e) {
    // std::visit needs an overload for each alternative of Event, so a new event type does not
    // compile until it gets one here.
    struct Text {
        static std::string id(const char* name, StreamId id) {
            return std::string(name) + " { id: " + std::to_string(id) + " }";
        }
        std::string operator()(const event::Connected&) const { return "Connected"; }
        std::string operator()(const event::AssociationLost& l) const {
            return std::string("AssociationLost { reason: ") + to_string(l.reason) + ", detail: " + l.detail + " }";
        }
        std::string operator()(const event::StreamReadable& s) const { return id("StreamReadable", s.id); }
        std::string operator()(const event::StreamWritable& s) const { return id("StreamWritable", s.id); }
        std::string operator()(const event::StreamFinished& s) const { return id("StreamFinished", s.id); }
        std::string operator()(const event::StreamStopped& s) const { return id("StreamStopped", s.id); }
        std::string operator()(const event::StreamResetComplete& s) const { return id("StreamResetComplete", s.id); }
        std::string operator()(const event::StreamResetFailed& s) const { return id("StreamResetFailed", s.id); }
        std::string operator()(const event::BufferedAmountLow& s) const { return id("BufferedAmountLow", s.id); }
    };
    return std::visit(Text{}, e);
}

}  // namespace pelago::sctp
