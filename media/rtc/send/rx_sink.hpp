#pragma once
// What the viewer's RTCP writes into the session's receive streams: sender
// information, the round trip measured from DLRR answers, and CNAMEs. The
// receive streams implement it; an SSRC without a receive stream is ignored.

#include <optional>
#include <string_view>

#include "media/common/ids.hpp"
#include "media/common/time.hpp"
#include "media/rtcp/packets.hpp"

namespace pelago::rtc {

class RxFeedbackSink {
public:
    virtual ~RxFeedbackSink() = default;
    // The stream keeps it as its latest sender information with the arrival
    // instant, the RTP time extended against its previous sender report.
    virtual void sender_info(Ssrc ssrc, const rtcp::SenderInfo& info, Instant arrival) = 0;
    virtual void round_trip(Ssrc ssrc, std::optional<Duration> rtt) = 0;
    // A CNAME that is not empty.
    virtual void cname(Ssrc ssrc, std::string_view cname) = 0;
};

}  // namespace pelago::rtc
