#include "media/streams/resends.hpp"

#include "media/streams/rtx_cache.hpp"

namespace pelago::streams {

bool ResendQueue::push(Resend resend) {
    if (!queued_.insert(resend.seq_no).second) return false;
    if (queue_.size() >= kMaxResends) {
        queued_.erase(queue_.front().seq_no);
        queue_.pop_front();
    }
    queue_.push_back(resend);
    return true;
}

std::optional<Resend> ResendQueue::pop_front() {
    if (queue_.empty()) return std::nullopt;
    Resend r = queue_.front();
    queue_.pop_front();
    queued_.erase(r.seq_no);
    return r;
}

void ResendQueue::clear() {
    queue_.clear();
    queued_.clear();
}

void ResendQueue::add_one(std::uint16_t id, const RtxCache& cache, Instant now) {
    SeqNo n = extend_u16(cache.last_inserted(), id);
    if (const auto* p = cache.get(n)) push(Resend{n, p->payload_len(), now});
}

void ResendQueue::add_nack(const rtcp::Nack& nack, const RtxCache& cache, Instant now) {
    if (!cache.usable()) return;
    for (std::size_t i = 0; i < nack.reports.size(); ++i) {
        const auto& e = nack.reports[i];
        add_one(e.pid, cache, now);
        for (unsigned k = 0; k < 16; ++k) {
            if (e.blp & (1u << k)) add_one(static_cast<std::uint16_t>(e.pid + k + 1), cache, now);
        }
    }
}

}  // namespace pelago::streams
