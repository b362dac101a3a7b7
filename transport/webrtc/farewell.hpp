#pragma once
// The close's last words said again to a viewer that never answered them.
//
// When the PC's orderly close is cut short, the SCTP ABORT and the DTLS
// close alert go out at once, often into a path that is down just then:
// such a viewer would learn of the end only by its own checks, many seconds
// after its path is back. So, for a while, every datagram from that viewer's
// address is answered with those same DTLS records, as they were sent. A
// viewer that got them the first time drops the copies (DTLS replay
// detection); one that did not takes them as its first word of the end: its
// association ends on the ABORT (it carries the viewer's own verification
// tag) and its DTLS on the close alert.
//
// Sans-IO: the drive notes what the stack sends after the cut, the socket's
// datagrams come in with `handle_datagram`, the answers go out from
// `poll_transmit`, and `poll_timeout` is when the answering ends.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/time.hpp"
#include "media/ice/addr.hpp"

namespace halvern::transport::webrtc {

class Farewell {
public:
    // How long after the close the viewer's datagrams are answered: a path
    // that froze for a second or a few is what this is for (a longer outage
    // the viewer's own checks find), and the socket is held no longer than
    // a moment past its session.
    static constexpr base::Duration kAnswerFor = std::chrono::seconds(5);
    // Datagrams closer together than this get one answer.
    static constexpr base::Duration kAnswerSpacing = std::chrono::milliseconds(250);
    // Never more answers than this, whatever the viewer sends.
    static constexpr std::uint32_t kMaxAnswers = 20;
    // The records kept: the newest ones (the close alert comes last).
    static constexpr std::size_t kMaxRecords = 4;

    struct Transmit {
        pelago::ice::SocketAddr to;
        std::span<const std::uint8_t> bytes;
    };

    // A datagram the stack sent after the cut. Only DTLS records to the
    // first destination are kept.
    void note_sent(const pelago::ice::SocketAddr& to, std::span<const std::uint8_t> datagram);
    [[nodiscard]] bool has_words() const { return viewer_.has_value() && !records_.empty(); }

    // The answering starts at `now`; without words nothing is ever answered.
    void begin(base::Instant now);
    // A datagram that came from `from` at `now`.
    void handle_datagram(base::Instant now, const pelago::ice::SocketAddr& from);
    // The next datagram to send; its bytes live until the next call.
    [[nodiscard]] std::optional<Transmit> poll_transmit();
    // When the answering ends; none before `begin` or without words.
    [[nodiscard]] std::optional<base::Instant> poll_timeout() const;
    [[nodiscard]] bool over(base::Instant now) const;

    [[nodiscard]] std::uint64_t heard() const { return heard_; }
    [[nodiscard]] std::uint32_t answers() const { return answers_; }
    [[nodiscard]] const std::optional<pelago::ice::SocketAddr>& viewer() const { return viewer_; }

private:
    std::optional<pelago::ice::SocketAddr> viewer_;
    std::vector<std::vector<std::uint8_t>> records_;
    std::optional<base::Instant> ends_at_;
    std::optional<base::Instant> last_answer_;
    std::uint64_t heard_ = 0;
    std::uint32_t answers_ = 0;
    std::size_t pending_ = 0;  // records of the current answer still to send
    std::size_t next_ = 0;
};

}  // namespace halvern::transport::webrtc
