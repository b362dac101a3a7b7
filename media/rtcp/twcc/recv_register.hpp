#pragma once
// The receiver's side of transport-wide feedback: the arrival of every
// packet that carries a transport-wide number, and the feedback packets
// built from them.
//
// Arrivals are kept sorted by number. A feedback covers the unreported ones
// from the first on, with the numbers missing between them reported as not
// received; a few reported entries stay behind so that a late packet can
// still be placed, and a packet that lands before the first unreported entry
// makes the next feedback cover it again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "media/common/time.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtcp/twcc/ids.hpp"

namespace pelago::rtcp {

class TwccRecvRegister {
public:
    // Entries held at most; beyond this (a peer sending the extension while
    // no feedback is built) the oldest go, reported or not.
    static constexpr std::size_t kMaxEntries = 16384;

    // `keep_reported`: how many already reported entries stay for late
    // packets; `log_session`: the session its log lines name (field
    // `session`), empty for none.
    explicit TwccRecvRegister(std::size_t keep_reported, std::string log_session = {})
        : keep_(keep_reported), log_session_(std::move(log_session)) {}

    [[nodiscard]] bool has_unreported() const { return unreported_ < entries_.size(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    // The first number seen, the highest, and how many arrivals were recorded.
    [[nodiscard]] std::optional<TwccSeq> first_seq() const { return first_; }
    [[nodiscard]] std::optional<TwccSeq> highest_seq() const { return highest_; }
    [[nodiscard]] std::uint64_t registrations() const { return registrations_; }
    // Fixed by the first feedback built; reference times count from it.
    [[nodiscard]] std::optional<Instant> time_start() const { return time_start_; }

    friend void record_twcc_arrival(TwccRecvRegister& reg, std::uint16_t seq, Instant arrival);
    friend std::optional<Twcc> build_twcc_report(TwccRecvRegister& reg, std::size_t budget, Instant now);

private:
    struct Entry {
        TwccSeq seq;
        Instant arrival;
    };
    std::deque<Entry> entries_;
    std::size_t unreported_ = 0;  // index of the first entry not yet reported
    std::optional<Instant> time_start_;
    std::optional<Instant> last_built_;
    std::uint8_t feedback_count_ = 0;
    std::optional<TwccSeq> first_;
    std::optional<TwccSeq> highest_;
    std::uint64_t registrations_ = 0;
    std::size_t keep_;
    std::string log_session_;
};

// Records one arrival. The 16-bit number is extended against the last entry
// (the first one is taken as it is); a number already held is ignored, and
// an arrival more than 8.192 s before `time_start` is not kept (its delta
// would not fit), nor one from before the first number's 16-bit cycle.
void record_twcc_arrival(TwccRecvRegister& reg, std::uint16_t seq, Instant arrival);

// The next feedback, or nothing: when no entry is unreported, sooner than
// 50 ms after the last one built, or when `budget` (the session's MTU, in
// bytes) is outside 100 to 10100 ("Refuse to build too large Twcc report").
// The packet stays within `budget` - 120 bytes of chunks and deltas (so a
// budget below 129 builds nothing and keeps the arrivals), and ends
// before an arrival whose delta does not fit 16 bits; what it leaves goes
// into later feedback. Its `sender_ssrc` and `ssrc` are 0 for the caller to
// fill.
std::optional<Twcc> build_twcc_report(TwccRecvRegister& reg, std::size_t budget, Instant now);

}  // namespace pelago::rtcp
