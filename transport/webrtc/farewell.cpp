// The close's last words said again to a viewer that never answered them.

#include "transport/webrtc/farewell.hpp"

#include "transport/webrtc/path_traffic.hpp"

namespace halvern::transport::webrtc {

void Farewell::note_sent(const pelago::ice::SocketAddr& to, std::span<const std::uint8_t> datagram) {
    // Once the answering has begun the records are frozen, which keeps `next_` and the spans
    // handed out by poll_transmit valid.
    if (ends_at_ || datagram_kind(datagram) != DatagramKind::Dtls) return;
    if (!viewer_) viewer_ = to;
    if (*viewer_ != to) return;
    // A fifth record pushes out the oldest.
    if (records_.size() == kMaxRecords) records_.erase(records_.begin());
    records_.emplace_back(datagram.begin(), datagram.end());
}

void Farewell::begin(base::Instant now) {
    if (!ends_at_) ends_at_ = now + kAnswerFor;
}

bool Farewell::over(base::Instant now) const { return !has_words() || !ends_at_ || now >= *ends_at_; }

std::optional<base::Instant> Farewell::poll_timeout() const {
    if (!has_words()) return std::nullopt;
    return ends_at_;
}

void Farewell::handle_datagram(base::Instant now, const pelago::ice::SocketAddr& from) {
    // When over() is false there are words, so `viewer_` is known to be set.
    if (over(now) || from != *viewer_) return;
    ++heard_;
    // Datagrams that get no answer still count as heard. An answer must be fully sent before
    // another starts.
    if (pending_ > 0 || answers_ >= kMaxAnswers) return;
    if (last_answer_ && now - *last_answer_ < kAnswerSpacing) return;
    last_answer_ = now;
    ++answers_;
    pending_ = records_.size();
    next_ = 0;
}

std::optional<Farewell::Transmit> Farewell::poll_transmit() {
    if (pending_ == 0) return std::nullopt;
    --pending_;
    // `pending_` falls as `next_` rises from 0, so the index stays below the number of records.
    return Transmit{*viewer_, std::span<const std::uint8_t>(records_[next_++])};
}

}  // namespace halvern::transport::webrtc
